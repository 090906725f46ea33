# Long calls check for a user interrupt every few milliseconds of work. R
# applies setTimeLimit() at the same checks, which makes them testable in
# process: the call must end in R's time-limit error instead of running to
# its end, and the session must go on computing correctly.

# Two groups of 40000 members on a line, summed exactly: 3.2e9 exponentials,
# tens of seconds when nothing stops it.
long_line <- function() {
  x <- matrix(seq(0, 1, length.out = 80000), ncol = 1)
  list(points = x,
       group_set = group_set_of(list(group_of(1, 1:40000), group_of(40001, 40001:80000)), 1e9))
}

# Runs call() under an elapsed-time limit; `completed` tells whether the
# call itself returned.
under_time_limit <- function(call, seconds) {
  completed <- FALSE
  started <- proc.time()[["elapsed"]]
  message <- tryCatch({
    setTimeLimit(elapsed = seconds, transient = TRUE)
    call()
    completed <- TRUE
    NA_character_
  }, error = conditionMessage, finally = setTimeLimit())
  list(completed = completed, message = message,
       seconds = proc.time()[["elapsed"]] - started)
}

test_that("a long edge-sum call stops at a time limit and the next call is right", {
  w <- long_line()
  calls <- list(
    ".Call" = function() conductance(w$group_set, w$points),
    "edge_sums()" = function() edge_sums(w$points, rep(1:2, each = 40000), 0.5, Inf,
                                         representatives = "first"),
    # Every pair once with the approximate exponential: still seconds.
    "direct sums" = function() .Call("direct_pair_sums", w$points, c(40000L, 80000L), 1,
                                     PACKAGE = "Varnholt"))
  for (name in names(calls)) {
    out <- under_time_limit(calls[[name]], 1)
    expect_false(out$completed, label = name)
    expect_match(out$message, "elapsed time limit", label = name)
    expect_lt(out$seconds, 10, label = name)
  }

  small <- group_set_of(list(group_of(1, c(1, 2, 3)), group_of(40001, 40001:40004)), 1e9)
  expect_exact(conductance(small, w$points), oracle_conductance(small, w$points, 0.5, 4))
})

# Ctrl-C, as a terminal sends it: SIGINT to an Rscript that runs `body` once
# `setup` is done. The child prints when it caught the interrupt and what
# `report` says then, and afterwards the value of `after`; the parent prints
# when it sent the signal.
interrupt_child <- function(setup, body, report, after) {
  dir <- tempfile("interrupt")
  dir.create(dir)
  started <- file.path(dir, "started")
  script <- file.path(dir, "child.R")
  writeLines(c(
    "library(Varnholt)", setup,
    sprintf("writeLines('started', %s)", deparse(started)),
    "caught <- tryCatch({", body, "  'completed'",
    "}, interrupt = function(e) sprintf('interrupted %.3f %s', as.numeric(Sys.time()),",
    paste0("  ", report, "))"),
    "cat(caught, '\\n')",
    sprintf("cat(%s, '\\n')", after)
  ), script)
  out <- file.path(dir, "out")
  shell <- sprintf(paste(
    "%s --vanilla %s > %s 2>&1 & pid=$!;",
    "n=0; while [ ! -s %s ] && [ $n -lt 600 ]; do sleep 0.1; n=$((n+1)); done;",
    "sleep 0.5; date +%%s.%%N; kill -INT $pid; wait $pid"),
    shQuote(file.path(R.home("bin"), "Rscript")), shQuote(script), shQuote(out),
    shQuote(started))
  sent <- system2("sh", c("-c", shQuote(shell)), stdout = TRUE,
                  env = paste0("R_LIBS=", paste(.libPaths(), collapse = ":")))
  lines <- trimws(readLines(out))
  caught <- strsplit(grep("^interrupted ", lines, value = TRUE), " ")
  list(latency = if (length(caught) == 1) as.numeric(caught[[1]][2]) - as.numeric(sent) else NA,
       report = if (length(caught) == 1) caught[[1]][3] else NA,
       last = lines[length(lines)])
}

test_that("Ctrl-C stops either routine within a fraction of a second, and R goes on", {
  skip_on_os("windows")
  # One call of tens of seconds.
  edges <- interrupt_child(
    setup = c("x <- matrix(seq(0, 1, length.out = 80000), ncol = 1)",
              "gs <- list(1e9, 0L, list(list(1L, 1:40000), list(40001L, 40001:80000)), 0L)",
              "small <- list(1e9, 0L, list(list(1L, 1:2), list(3L, 3L)), 0L)"),
    body = ".Call('conductance_computation', gs, x, 0.5, 4, PACKAGE = 'Varnholt')",
    report = "'-'",
    after = paste("identical(.Call('conductance_computation', small, x, 0.5, 4, PACKAGE = 'Varnholt')[1, 2],",
                  "1 / exp((x[1] - x[3])^2) + 1 / exp((x[2] - x[3])^2))"))
  expect_lt(edges$latency, 1)
  expect_identical(edges$last, "TRUE")

  # Row maxima of 2e7 entries take tens of milliseconds, so they run in a
  # compiled loop, which itself looks for an interrupt only once in many
  # rounds: caught while `inside` is TRUE, the interrupt was seen by the
  # routine.
  maxima <- interrupt_child(
    setup = c("m <- matrix(0, 2000, 10000)", "inside <- FALSE",
              "spin <- compiler::cmpfun(function() repeat {",
              "  inside <<- TRUE; .Call('maximum_of_rows', m, PACKAGE = 'Varnholt'); inside <<- FALSE",
              "})"),
    body = "spin()",
    report = "inside",
    after = "identical(.Call('maximum_of_rows', rbind(c(NaN, 1), c(-0, 0)), PACKAGE = 'Varnholt'), c(NaN, -0))")
  expect_identical(maxima$report, "TRUE")
  expect_lt(maxima$latency, 1)
  expect_identical(maxima$last, "TRUE")
})

# The tolerance mode's planning and expansions are R code: long loops of
# large vector operations, which R itself looks into for a limit only once
# in many calls. 20,000 points in slabs of 2,500 groups, the tensor
# expansion made to run where it can: about eight seconds of planning and
# sums when nothing stops them, stopped at a limit at two points along the
# way.
test_that("a time limit stops the tolerance mode's planning and sums, and the next call is right", {
  set.seed(1)
  x <- matrix(runif(40000), 20000, 2)
  g <- as.integer(cut(x[, 1], 2500))
  old <- options(Varnholt.expand_always = TRUE, Varnholt.expansion = "tensor")
  on.exit(options(old))
  for (seconds in c(1, 3)) {
    out <- under_time_limit(function() Varnholt::conductance(x, g, 50, tolerance = 1e-6), seconds)
    expect_false(out$completed, label = seconds)
    expect_match(out$message, "elapsed time limit", label = seconds)
    expect_lt(out$seconds, 10, label = seconds)
  }
  small <- group_set_of(list(group_of(1, c(1, 2, 3)), group_of(4, 4:6)), 1e9)
  expect_exact(conductance(small, x), oracle_conductance(small, x, 0.5, 4))
})
