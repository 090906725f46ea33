# Whether the tolerance mode's choice of method is the fastest: on each
# workload, conductance(tolerance = t) as it chooses, and with each method
# made to run (the tensor expansion, the per-offset expansion, the direct
# sums, the cut-off way), and the exact call. Each variant is timed in
# alternating rounds after a collection, medians; a variant that cannot
# certify t falls back to the cut-off way and is marked. Printed per
# workload: the seconds of each, the method chosen, that method's own time
# (made to run) over the fastest's, the choice (the goal: within 1.1), and
# the chosen call's over the fastest's, its planning included. Run from the root of the tree with the package
# installed: Rscript bench/method_choice.R [lib] [--quick]
# (--quick: one round). About 10 minutes.
script <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)[1L])
source(file.path(dirname(script), "tolerance_helpers.R"))
setup <- timing_setup()
rounds <- setup$rounds
made_to_run <- function(method, f) function() {
  old <- options(Varnholt.expansion = method)
  on.exit(options(old))
  f()
}

workloads <- list(
  list(name = "40,000 points, 2 coords, 8 groups", n = 40000, m = 2, k = 8, kf = 0.5, t = 1e-6),
  list(name = "the same, kernel factor 8", n = 40000, m = 2, k = 8, kf = 8, t = 1e-6),
  list(name = "40,000 points, 3 coords, 10 groups", n = 40000, m = 3, k = 10, kf = 1, t = 1e-6),
  list(name = "20,000 points, 6 coords, 8 groups", n = 20000, m = 6, k = 8, kf = 0.5, t = 1e-6),
  list(name = "20,000 points, 2 coords, k = 30", n = 20000, m = 2, k = 30, kf = 0.5, t = 1e-6),
  list(name = "20,000 points, 2 coords, k = 100", n = 20000, m = 2, k = 100, kf = 0.5, t = 1e-6),
  list(name = "20,000 points, 2 coords, k = 300", n = 20000, m = 2, k = 300, kf = 0.5, t = 1e-6),
  list(name = "20,000 points, 2 coords, k = 1,000", n = 20000, m = 2, k = 1000, kf = 0.5, t = 1e-6),
  list(name = "4,200 points, 2 coords, k = 500", n = 4200, m = 2, k = 500, kf = 0.5, t = 1e-6),
  list(name = "7,500 points, 3 coords, k = 300, t = 0.01", n = 7500, m = 3, k = 300, kf = 1, t = 0.01),
  list(name = "7,500 points, 3 coords, k = 1,000, t = 0.01", n = 7500, m = 3, k = 1000, kf = 1, t = 0.01)
)
variants <- c("chosen", "tensor", "offsets", "direct", "cut-off", "exact")
cat(sprintf("%-44s %8s %8s %8s %8s %8s %8s  %-8s %s\n", "workload", variants[1], variants[2], variants[3],
            variants[4], variants[5], variants[6], "method", "its method / fastest, call / fastest"))
for (w in workloads) {
  x <- mixture(w$n, w$m)
  g <- grouped(x, w$k)
  tolerant <- function() conductance(x, g, w$kf, tolerance = w$t)
  calls <- list(chosen = tolerant, tensor = made_to_run("tensor", tolerant),
                offsets = made_to_run("offsets", tolerant), direct = made_to_run("direct", tolerant),
                `cut-off` = made_to_run("cut-off", tolerant), exact = function() conductance(x, g, w$kf))
  # A method made to run that cannot certify goes the cut-off way: its time
  # is then that way's, and it is not a method that could have been chosen.
  ran <- vapply(c("tensor", "offsets", "direct"), function(v) method_of(calls[[v]]), "")
  certifies <- c(chosen = TRUE, tensor = ran[["tensor"]] == "tensor", offsets = ran[["offsets"]] == "offsets",
                 direct = ran[["direct"]] == "direct", `cut-off` = TRUE, exact = TRUE)
  times <- matrix(NA_real_, rounds, length(variants), dimnames = list(NULL, variants))
  for (r in seq_len(rounds)) {
    ordering <- if (r %% 2L == 1L) variants else rev(variants)
    for (v in ordering) if (certifies[[v]]) times[r, v] <- seconds(calls[[v]])
  }
  t <- apply(times, 2L, median)
  shown <- ifelse(is.na(t), "-", sprintf("%.3f", t))
  method <- method_of(tolerant)
  # The cut-off way sums every pair where its bounds cannot pay: the exact
  # call's time is then its own.
  own <- if (method == "cut-off") min(t[["cut-off"]], t[["exact"]]) else t[[method]]
  fastest <- min(t[-1L], na.rm = TRUE)
  cat(sprintf("%-44s %8s %8s %8s %8s %8s %8s  %-8s %.2f  %.2f\n", w$name, shown[1], shown[2], shown[3], shown[4],
              shown[5], shown[6], method, own / fastest, t[["chosen"]] / fastest))
}
