# Run by tools/check-cluster inside the main process's network namespace:
# the split calls on cluster plans of hosts reached across delayed links.
# Prints a line per check and exits non-zero when any failed.
suppressPackageStartupMessages({
  library(Varnholt)
  library(future)
})
hosts <- strsplit(Sys.getenv("VARNHOLT_HOSTS"), " ")[[1]]
odd <- Sys.getenv("VARNHOLT_ODD_HOST")
good <- setdiff(hosts, odd)
work <- Sys.getenv("VARNHOLT_WORK")
failures <- 0L
check <- function(ok, what) {
  cat(sprintf("check-cluster: %s %s\n", if (isTRUE(ok)) "ok  " else "FAIL", what))
  if (!isTRUE(ok)) failures <<- failures + 1L
}
seconds <- function(expr) {
  t <- proc.time()[["elapsed"]]
  force(expr)
  proc.time()[["elapsed"]] - t
}

# Workers launched into their hosts' namespaces by the launcher given as
# rshcmd; they connect back to this process's address across the links.
cluster_of <- function(addresses) {
  parallelly::makeClusterPSOCK(addresses, master = "10.213.0.1", rshcmd = Sys.getenv("VARNHOLT_LAUNCHER"),
                               revtunnel = FALSE, homogeneous = FALSE, rscript_libs = .libPaths(),
                               connectTimeout = 60, outfile = file.path(work, "worker-%s.log"))
}
messages_of <- function(expr) {
  told <- character()
  value <- withCallingHandlers(expr, message = function(m) {
    told <<- c(told, conditionMessage(m))
    invokeRestart("muffleMessage")
  })
  list(value = value, told = told)
}

# Points in 30 clusters of about 270, labelled as kmeans() labels them; NA
# in one coordinate, carried into the sums.
set.seed(31)
centres <- matrix(rnorm(60, sd = 3), 30, 2)
labels <- sample(30, 8000, replace = TRUE)
x <- centres[labels, ] + matrix(rnorm(16000, sd = 0.6), 8000, 2)
x[17, 2] <- NA
edges <- function() edge_sums(x, labels, 0.5, cutoff_scale = 1.5, missing = "propagate")
table <- function() conductance(x, labels, 0.5, cutoff_scale = 1.5, missing = "propagate")
# Several seconds of exact sums in one process: 30 groups of 1000 on a line.
long_x <- matrix(seq(0, 3, length.out = 60000), ncol = 2)
long_labels <- rep(1:30, each = 1000)
long <- function() edge_sums(long_x, long_labels, 0.5, cutoff_scale = Inf, representatives = "first")

plan(sequential)
expected <- list(edges = edges(), table = table())
t_long_sequential <- seconds(expected$long <- long())
cat(sprintf("check-cluster: the long call takes %.2f s in one process\n", t_long_sequential))
# Every call split, however small; progress relayed (not only in interactive sessions).
options(Varnholt.split_min_seconds = 0, progressr.enable = TRUE)

t_start <- seconds(cl <- cluster_of(good))
cat(sprintf("check-cluster: %d workers started in %.1f s\n", length(cl), t_start))
plan(cluster, workers = cl)
# Each worker in a network namespace of its own, none in this one.
spaces <- unlist(value(lapply(seq_along(cl), function(i) future({
  Sys.sleep(0.3)
  Sys.readlink("/proc/self/ns/net")
}))))
check(length(unique(spaces)) == length(good) && !Sys.readlink("/proc/self/ns/net") %in% spaces,
      "each worker runs in its host's network namespace")
check(identical(edges(), expected$edges), "edge_sums() on three hosts is the sequential call's")
check(identical(table(), expected$table), "conductance() on three hosts is the sequential call's")
t_long <- seconds(got <- long())
check(identical(got, expected$long), sprintf("the long call on three hosts is the sequential call's (%.2f s)", t_long))

# The host with another exp: refused, named once, and the result the main
# process's; accepted, used, and the result says so.
cl_odd <- cluster_of(odd)
plan(cluster, workers = c(cl, cl_odd))
ran <- messages_of(edges())
check(identical(ran$value, expected$edges), "with the odd host in the plan, edge_sums() is the sequential call's")
check(length(ran$told) == 1L && grepl(odd, ran$told, fixed = TRUE) && grepl("exp differs", ran$told),
      sprintf("the odd host is refused with a message naming it: %s", paste(ran$told, collapse = " | ")))
ran <- messages_of(table())
check(identical(ran$value, expected$table) && !length(ran$told),
      "conductance() then is the sequential call's, and nothing more is said")
local({
  old <- options(Varnholt.accept_foreign_bits = TRUE)
  on.exit(options(old))
  got <- edges()
  by <- attr(got, "foreign_bits")
  check(length(by) == 1L && grepl(odd, by, fixed = TRUE),
        sprintf("accepted, the odd host computes its share and the result names it (%s)", paste(by, collapse = ", ")))
  plain <- got
  attr(plain, "foreign_bits") <- NULL
  apart <- max(abs(plain - expected$edges) / abs(expected$edges), na.rm = TRUE)
  cat(sprintf("check-cluster: its bits: largest relative difference from the sequential call %.2g\n", apart))
})

# Runs `expr` and, when the first task's progress comes back (the first
# chunk done, every worker handed one), `action`.
on_first_result <- function(expr, action) {
  fired <- FALSE
  value <- progressr::with_progress(withCallingHandlers(expr, progression = function(p) {
    if (!fired && identical(p$type, "update")) {
      fired <<- TRUE
      action()
    }
  }), handlers = progressr::handler_void())
  check(fired, "the fault came mid-call")
  value
}

# The first host cut off by nftables when the first chunk is done: it then
# holds the largest chunk, a third of the work. The call waits past what
# that chunk should take, runs it again on the others, and is right. (A
# host cut off while idle would hold up the next launch onto it: future
# asks a worker to clear its globals before each future and waits for the
# answer, and the connection's own timeout is the plan's.)
plan(cluster, workers = cl)
t_cut <- seconds(got <- on_first_result(long(), function() system(Sys.getenv("VARNHOLT_CUT"))))
check(identical(got, expected$long),
      sprintf("a host cut off mid-call: the long call is still right (%.2f s, undisturbed %.2f s)", t_cut, t_long))
check(identical(Varnholt:::usable_workers(length(cl)), length(cl) - 1L), "the host cut off is left out")
check(identical(edges(), expected$edges), "the next call, on the hosts left, is right")

# Another host's worker killed when the first chunk is done: its
# connection breaks, and its chunk (or the rest of the call) runs again on
# the host left or here.
t_kill <- seconds(got <- on_first_result(long(), function() system(Sys.getenv("VARNHOLT_KILL"))))
check(identical(got, expected$long),
      sprintf("a host's worker killed mid-call: the long call is still right (%.2f s)", t_kill))
# future 1.31 leaves the killed worker's node dead; later versions start a
# new worker in its place, on the same host.
check(Varnholt:::usable_workers(length(cl)) %in% (length(cl) - 2:1),
      "the host lost is left out too, or its worker replaced")
check(identical(table(), expected$table), "the next call is right")

cat(sprintf("check-cluster: %d checks failed\n", failures))
quit(status = if (failures) 1L else 0L, save = "no")
