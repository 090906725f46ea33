# The workers of a split call: each one's bits are checked against this
# process's before it computes anything, a worker of other bits gets no work
# (unless the user accepts it, and then the result says so), and a worker
# lost mid-call costs the call its chunk, run again elsewhere, not its
# result; the next call works on the plan as it is.

skip_without_future <- function() {
  skip_if_not_installed("future")
  skip_if_not_installed("progressr")
}

single_call <- function(f) conductance(group_set_of(f$groups, f$cutoff_scale), f$points, f$kernel_factor, 4)

split_call <- function(f, min_seconds = 0) {
  Varnholt:::edge_sums_over_plan(f$points, f$groups, f$kernel_factor, f$cutoff_scale, 4, min_seconds = min_seconds)
}

# Enough groups for chunks on every worker.
many_groups <- function() {
  f <- random_fixture(21, 400, 2, 20, spread = 2)
  f$points[f$groups[[4]][[2]][1], 2] <- NA
  f$points[f$groups[[9]][[2]][2], 1] <- NaN
  c(f, cutoff_scale = 0.75, kernel_factor = 0.4)
}

# 24 groups of 1500 points summed exactly: several seconds in one process,
# so that every chunk of a split over three workers takes far longer than
# the quarter second of work after which a test kills its worker.
long_call <- function() {
  set.seed(22)
  x <- matrix(runif(72000), ncol = 2)
  groups <- lapply(0:23, function(i) group_of(i * 1500 + 1, i * 1500 + 1:1500))
  list(points = x, groups = groups, cutoff_scale = 1e9, kernel_factor = 0.5)
}

# Seconds of processor time a process has used (Linux's /proc), NA when
# unknown.
cpu_seconds <- function(pid) {
  stat <- tryCatch(readLines(sprintf("/proc/%d/stat", pid), warn = FALSE), error = function(e) "")
  fields <- strsplit(sub("^.*\\) ", "", stat), " ")[[1]]
  if (length(fields) < 13L) return(NA_real_)
  sum(as.numeric(fields[12:13])) / 100
}

# The process ids of the plan's workers, one future each, held long enough
# that each lands on its own worker.
worker_pids <- function(n) {
  unlist(future::value(lapply(seq_len(n), function(i) future::future({
    Sys.sleep(0.3)
    Sys.getpid()
  }))))
}

# Runs `expr` on each of the plan's n workers, one future each.
on_each_worker <- function(n, expr) {
  expr <- substitute(expr)
  invisible(future::value(lapply(seq_len(n), function(i) {
    future::future(bquote({
      Sys.sleep(0.3)
      .(expr)
    }), substitute = FALSE, packages = "Varnholt")
  })))
}

test_that("the fingerprint of the bits is the same in a fresh process and tells another exp apart", {
  skip_without_future()
  own <- Varnholt:::bits_fingerprint()
  expect_length(own$exp_values, 4096L)
  # Subnormal results, the largest finite ones and exact ones are among the
  # arguments.
  expect_true(any(own$exp_values > 0 & own$exp_values < 2.2250738585072014e-308))
  expect_true(any(own$exp_values > 1e308))
  expect_true(any(own$exp_values == 1))
  old <- future::plan(future::multisession, workers = 2)
  on.exit(future::plan(old), add = TRUE)
  there <- future::value(future::future(Varnholt:::worker_verdict(Varnholt:::expected_bits()),
                                        packages = "Varnholt"))
  expect_length(there$differs, 0L)
  expect_false(identical(there$worker, own$worker))

  # An exp one ulp off at one argument: only the exp part differs.
  expected <- Varnholt:::expected_bits()
  other <- own$exp_values
  other[100] <- other[100] * (1 + .Machine$double.eps)
  expected$exp <- Varnholt:::bits_digest(other)
  expect_identical(Varnholt:::worker_verdict(expected)$differs, "exp")
  expected <- Varnholt:::expected_bits()
  expected$version <- "0.0.1"
  expect_identical(Varnholt:::worker_verdict(expected)$differs, "version")
})

# The real thing: a worker started with an exp that is one bit off for some
# arguments (built from tools/exp_last_bit.c, in a source tree only).
test_that("a worker whose exp differs is refused, named once, and its share done by the others", {
  skip_without_future()
  skip_on_os("windows")
  source_file <- test_path("..", "..", "tools", "exp_last_bit.c")
  skip_if_not(file.exists(source_file), "the preload library's source is in the source tree only")
  dir <- tempfile("exp")
  dir.create(dir)
  file.copy(source_file, dir)
  so <- file.path(dir, "exp_last_bit.so")
  built <- system2("cc", c("-O2", "-shared", "-fPIC", "-o", shQuote(so), shQuote(file.path(dir, "exp_last_bit.c")),
                           "-ldl"), stdout = TRUE, stderr = TRUE)
  skip_if_not(file.exists(so), "no C compiler for the preload library")
  rscript <- file.path(R.home("bin"), "Rscript")
  cl <- future::makeClusterPSOCK(2L, rscript = c(paste0("LD_PRELOAD=", so), rscript),
                                     rscript_libs = .libPaths())
  cl <- c(cl, future::makeClusterPSOCK(1L, rscript_libs = .libPaths()))
  on.exit(parallel::stopCluster(cl), add = TRUE)
  old <- future::plan(future::cluster, workers = cl)
  on.exit(future::plan(old), add = TRUE)
  odd <- unlist(parallel::clusterEvalQ(cl[1:2], Sys.getpid()))
  good <- unlist(parallel::clusterEvalQ(cl[3], Sys.getpid()))

  # Enough work that a refused worker computing its chunk would show in its
  # processor time; the progress told still adds up to the whole, once.
  f <- long_call()
  f$groups <- f$groups[1:10]
  expected <- single_call(f)
  told <- character()
  amounts <- numeric()
  before <- vapply(c(odd, good), cpu_seconds, 0)
  old_progress <- options(progressr.enable = TRUE)
  got <- progressr::with_progress(withCallingHandlers(split_call(f), message = function(m) {
    told <<- c(told, conditionMessage(m))
    invokeRestart("muffleMessage")
  }, progression = function(p) if (identical(p$type, "update")) amounts <<- c(amounts, p$amount)),
  handlers = progressr::handler_void())
  options(old_progress)
  used <- vapply(c(odd, good), cpu_seconds, 0) - before
  expect_exact(got, expected)
  expect_null(attr(got, "foreign_bits"))
  expect_gte(Varnholt:::worker_checks$last_call[["refused"]], 2L)
  expect_equal(sum(amounts), 1000)
  if (!anyNA(used)) {
    expect_lt(max(used[1:2]), 0.25 * used[[3]])
  }
  expect_length(told, 2L)
  for (pid in odd) expect_true(any(grepl(paste0("pid ", pid, "\\b"), told)), label = paste("message names", pid))
  expect_match(told, "exp differs at [0-9]+ of 4096 test arguments", all = TRUE)
  expect_match(told, "given no work", all = TRUE)
  # Once per worker: the next call is quiet, and right.
  expect_silent(got <- split_call(f))
  expect_exact(got, expected)

  # Accepted, they compute their share, the call says so once more, and the
  # result names them.
  local({
    old <- options(Varnholt.accept_foreign_bits = TRUE)
    on.exit(options(old))
    told <- character()
    got <- withCallingHandlers(split_call(f), message = function(m) {
      told <<- c(told, conditionMessage(m))
      invokeRestart("muffleMessage")
    })
    expect_match(told, "it is used since", all = TRUE)
    expect_true(length(attr(got, "foreign_bits")) >= 1L)
    expect_match(attr(got, "foreign_bits"), paste0("pid (", paste(odd, collapse = "|"), ")\\)$"), all = TRUE)
    expect_equal(unname(`attributes<-`(got, NULL)), unname(`attributes<-`(expected, NULL)), tolerance = 1e-14)
  })
})

# The split call, with each worker of process ids `pids` killed by a forked
# child once it has computed for `busy` seconds of processor time during
# the call: it is then sure to hold a chunk, since every chunk takes far
# longer. Returns the result and what the call met.
split_call_killing <- function(f, pids, busy = 0.25) {
  skip_if(anyNA(vapply(pids, cpu_seconds, 0)), "no processor times in /proc to tell a busy worker")
  killer <- parallel::mcparallel({
    start <- vapply(pids, cpu_seconds, 0)
    alive <- rep(TRUE, length(pids))
    waited <- 0
    while (any(alive) && waited < 120) {
      Sys.sleep(0.01)
      waited <- waited + 0.01
      now <- vapply(pids, cpu_seconds, 0)
      due <- alive & !is.na(now) & now - start >= busy
      if (any(due)) tools::pskill(pids[due], tools::SIGKILL)
      alive <- alive & !due
    }
    sum(!alive)
  })
  got <- split_call(f)
  killed <- parallel::mccollect(killer)[[1]]
  list(value = got, killed = killed, counts = Varnholt:::worker_checks$last_call)
}

# A worker killed by its process id while it holds a chunk: its chunk runs
# again on the others, the matrix is the one routine call's, and the next
# calls are right too, the plan untouched. (Whether the plan then starts a
# new worker in its place is up to the version of future.)
test_that("a worker killed mid-call costs its chunk, not the result, and the next call works", {
  skip_without_future()
  skip_on_os("windows")
  old <- future::plan(future::multisession, workers = 3)
  on.exit(future::plan(old), add = TRUE)
  pids <- worker_pids(3)
  f <- long_call()
  expected <- single_call(f)
  got <- split_call_killing(f, pids[[2]])
  expect_identical(got$killed, 1L)
  expect_exact(got$value, expected)
  # The lost chunk was seen lost and run again, not left to the final net.
  expect_gte(got$counts[["lost"]], 1L)
  expect_gte(got$counts[["rerun"]], 1L)
  expect_identical(got$counts[["net"]], 0L)
  small <- many_groups()
  expect_exact(split_call(small), single_call(small))
  expect_exact(split_call(f), expected)
  expect_identical(Varnholt:::worker_checks$last_call[["net"]], 0L)
})

# Both workers lost: the main process does the rest.
test_that("when every worker is lost the main process finishes the call", {
  skip_without_future()
  skip_on_os("windows")
  old <- future::plan(future::multisession, workers = 2)
  on.exit(future::plan(old), add = TRUE)
  pids <- worker_pids(2)
  f <- long_call()
  f$groups <- f$groups[1:12]
  expected <- single_call(f)
  got <- split_call_killing(f, pids)
  expect_identical(got$killed, 2L)
  expect_exact(got$value, expected)
  expect_gte(got$counts[["lost"]], 1L)
  expect_identical(got$counts[["net"]], 0L)
  small <- many_groups()
  expect_exact(split_call(small), single_call(small))
})

# The fields of future's cluster futures that the waiting and the messages
# read: if a version of future moves them, this says so.
test_that("a cluster future still tells its worker's node, socket and host", {
  skip_without_future()
  old <- future::plan(future::multisession, workers = 2)
  on.exit(future::plan(old), add = TRUE)
  f <- future::future(Sys.getpid())
  expect_s3_class(Varnholt:::worker_socket(f), "sockconn")
  expect_identical(as.vector(Varnholt:::worker_host(f)), "localhost")
  future::value(f)
})

# Scheduler plans through future.batchtools (the road to Slurm, SGE, LSF):
# its local backends, one job a chunk. batchtools_local runs one job at a
# time in this process, so the call is not split; batchtools_multicore runs
# jobs on two forked workers, and the call is split into the seven lines of
# a plane of order 2, each signalling its progress.
test_that("under future.batchtools' local backends the matrix is the one routine call's", {
  skip_without_future()
  skip_if_not_installed("future.batchtools")
  # Its job registries in a temporary directory, not in the tests'.
  cache <- tempfile("batchtools")
  old_cache <- options(future.cache.path = cache)
  on.exit({
    options(old_cache)
    unlink(cache, recursive = TRUE)
  }, add = TRUE)
  old <- future::plan(future.batchtools::batchtools_local)
  on.exit(future::plan(old), add = TRUE)
  f <- many_groups()
  f$groups <- f$groups[1:9]
  expected <- single_call(f)
  expect_exact(split_call(f), expected)
  skip_if_not(future::supportsMulticore(), "forked workers are not supported here")
  future::plan(future.batchtools::batchtools_multicore, workers = 2)
  old_options <- options(progressr.enable = TRUE)
  on.exit(options(old_options), add = TRUE)
  # Whether or not the backend relays its workers' progress, the bar comes
  # to its end.
  amounts <- numeric()
  got <- progressr::with_progress(withCallingHandlers(
    Varnholt:::edge_sums_over_plan(f$points, f$groups, f$kernel_factor, f$cutoff_scale, 4, min_seconds = 0,
                                   scheme = list(type = "plane", q = 2)),
    progression = function(p) if (identical(p$type, "update")) amounts <<- c(amounts, p$amount)
  ), handlers = progressr::handler_void())
  expect_exact(got, expected)
  expect_equal(sum(amounts), 1000)
})
