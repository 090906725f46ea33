# compute_sum_of_edges has no .Call entry; a small shim compiled once per
# test run calls it through its exported address.
native_shim <- local({
  shim <- NULL
  function() {
    if (is.null(shim)) {
      dir <- tempfile("shim")
      dir.create(dir)
      src <- file.path(dir, "sum_of_edges_shim.c")
      file.copy(test_path("native", "sum_of_edges_shim.c"), src)
      r <- file.path(R.home("bin"), "R")
      # Without a sanitizer runtime the tests may have been started with.
      out <- system2(r, c("CMD", "SHLIB", shQuote(src)), stdout = TRUE, stderr = TRUE,
                     env = "LD_PRELOAD=")
      so <- sub("\\.c$", .Platform$dynlib.ext, src)
      if (!file.exists(so)) stop("could not build the shim:\n", paste(out, collapse = "\n"))
      shim <<- dyn.load(so)
    }
    shim
  }
})

sum_of_edges <- function(points, groups, first, second, cutoff_scale = 1,
                         kernel_factor = 0.5, betaa = 4) {
  native_shim()
  address <- getNativeSymbolInfo("compute_sum_of_edges", "Varnholt")$address
  .Call("call_sum_of_edges", address, points, cutoff_scale, groups,
        as.integer(first), as.integer(second), kernel_factor, betaa,
        PACKAGE = "sum_of_edges_shim")
}
