test_that("exactly the two .Call routines are registered, with their argument counts", {
  routines <- getDLLRegisteredRoutines("Varnholt")
  calls <- routines$.Call
  expect_identical(names(calls), c("conductance_computation", "maximum_of_rows"))
  expect_identical(vapply(calls, function(r) r$numParameters, 1L),
                   c(conductance_computation = 4L, maximum_of_rows = 1L))
  expect_length(routines$.C, 0)
  expect_length(routines$.Fortran, 0)
  expect_length(routines$.External, 0)
})

test_that("the shared library exports the four routines under their plain names", {
  nm <- Sys.which("nm")
  skip_if(!nzchar(nm), "nm is not available")
  so <- getLoadedDLLs()[["Varnholt"]][["path"]]
  symbols <- system2(nm, c("-D", "--defined-only", shQuote(so)), stdout = TRUE)
  names <- sub("^.* ", "", symbols)
  expect_true(all(c("R_init_Varnholt", "compute_sum_of_edges", "conductance_computation",
                    "maximum_of_rows") %in% names))
})

test_that("the tolerance mode's routines are reached by name, exported and not registered", {
  by_name <- c("cell_cross_products", "grid_moments", "bilinear_form_2d", "direct_pair_sums")
  expect_false(any(by_name %in% names(getDLLRegisteredRoutines("Varnholt")$.Call)))
  for (name in by_name) expect_true(is.loaded(name, PACKAGE = "Varnholt"), label = name)
})

test_that("loading the package writes nothing", {
  r <- file.path(R.home("bin"), "Rscript")
  out <- system2(r, c("--vanilla", "-e", shQuote("library(Varnholt)")),
                 stdout = TRUE, stderr = TRUE,
                 env = paste0("R_LIBS=", paste(.libPaths(), collapse = .Platform$path.sep)))
  expect_identical(out, character())
})
