# Peak memory of conductance(tolerance = t) against its cut-off call, in 1
# to 3 coordinates and for k = 300, 1,000 and 3,000 groups: 7,500 points of
# a standardised mixture grouped by kmeans(), kernel factor 1, t = 0.01.
# Each call runs in a fresh R process of its own, which reports its peak
# resident memory (VmHWM in /proc/self/status, Linux) at its end, so the
# figures are peaks of whole processes: R and the package loaded, the data,
# the grouping and the call. Modes: the cut-off call (the certified sums
# switched off), the method the tolerance mode chooses, and each method
# made to run wherever it certifies (tensor: 1 and 2 coordinates). Printed:
# each peak over the cut-off call's (the promise: at most 2), the method
# that ran and the seconds. Run from the root of the tree with the package
# installed: Rscript bench/tolerance_memory.R [lib] [--quick] (--quick: k =
# 300 and 1,000 only). About 7 minutes.
args <- commandArgs(TRUE)
script <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)[1L])
child <- "--child" %in% args
args <- setdiff(args, "--child")
quick <- "--quick" %in% args
args <- setdiff(args, "--quick")
lib <- if (length(args) > 0L && !grepl("^[0-9]", args[1L])) args[1L] else ""
if (nzchar(lib)) .libPaths(c(lib, .libPaths()))
n <- 7500
kernel_factor <- 1
tolerance <- 0.01

peak_kb <- function() {
  line <- grep("^VmHWM:", readLines("/proc/self/status"), value = TRUE)
  as.numeric(gsub("[^0-9]", "", line))
}

if (child) {
  # One call: coordinates, groups and mode from the command line.
  suppressPackageStartupMessages(library(Varnholt))
  numbers <- args[grepl("^[0-9]", args)]
  m <- as.integer(numbers[1L])
  k <- as.integer(numbers[2L])
  mode <- args[length(args)]
  source(file.path(dirname(script), "tolerance_helpers.R"))
  x <- mixture(n, m)
  g <- suppressWarnings(kmeans(x, k, iter.max = 20))$cluster
  if (mode == "cut-off") options(Varnholt.expansion = "cut-off")
  if (mode %in% c("tensor", "offsets", "direct")) options(Varnholt.expand_always = TRUE, Varnholt.expansion = mode)
  started <- proc.time()[[3]]
  method <- method_of(function() conductance(x, g, kernel_factor, tolerance = tolerance))
  cat(peak_kb(), method, proc.time()[[3]] - started, "\n")
  quit(save = "no")
}

run_child <- function(m, k, mode) {
  out <- system2(file.path(R.home("bin"), "Rscript"),
                 c("--vanilla", shQuote(script), if (nzchar(lib)) shQuote(lib), "--child", m, k, mode),
                 stdout = TRUE, stderr = FALSE)
  fields <- strsplit(trimws(out[length(out)]), " +")[[1L]]
  list(mb = as.numeric(fields[1L]) / 1024, method = fields[2L], seconds = as.numeric(fields[3L]))
}

cat(sprintf("%d points, kernel factor %g, t = %g; peak resident memory of each process\n\n", n, kernel_factor, tolerance))
cat(sprintf("%-7s %6s  %-22s %-22s %-22s %-22s %-22s\n", "coords", "k", "cut-off call", "chosen",
            "tensor", "offsets", "direct"))
for (m in 1:3) {
  for (k in if (quick) c(300, 1000) else c(300, 1000, 3000)) {
    modes <- c("cut-off", "chosen", if (m <= 2) "tensor", "offsets", "direct")
    runs <- lapply(modes, function(mode) run_child(m, k, mode))
    names(runs) <- modes
    base <- runs[["cut-off"]]$mb
    cell <- function(mode) {
      if (is.null(runs[[mode]])) return("-")
      r <- runs[[mode]]
      if (mode == "cut-off") return(sprintf("%.0f MB, %.1f s", r$mb, r$seconds))
      sprintf("%.2fx %s %.1f s", r$mb / base, r$method, r$seconds)
    }
    cat(sprintf("%-7d %6d  %-22s %-22s %-22s %-22s %-22s\n", m, k, cell("cut-off"), cell("chosen"),
                cell("tensor"), cell("offsets"), cell("direct")))
  }
}
