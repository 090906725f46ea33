# The payload tests take their expectation from this machine's arithmetic;
# on the processors whose rule is known it must be that rule, so that on
# x86-64 they still tell the two entries of a pair apart.
test_that("NA against NaN follows the processor's rule for which NaN a subtraction returns", {
  arch <- R.version$arch
  if (arch == "x86_64") {
    expect_exact(c(na_minus_nan, nan_minus_na), c("NA", "NaN"))
  } else if (arch %in% c("aarch64", "arm64")) {
    expect_exact(c(na_minus_nan, nan_minus_na), c("NA", "NA"))
  } else {
    skip(paste("no NaN rule is stated for", arch))
  }
})
