# worker_socket() reads future's private fields to find the socket of the
# worker running a future; when it finds none, a split call still gives the
# right bits but asks every busy worker each millisecond. Nothing else would
# notice that future moved those fields, so this test says it out loud.

test_that("worker_socket() finds the socket of the worker running each multisession future", {
  skip_if_not_installed("future")
  old <- future::plan(future::multisession, workers = 2)
  on.exit(future::plan(old), add = TRUE)
  slow <- future::future({ Sys.sleep(1); "slow" }, globals = FALSE)
  fast <- future::future("fast", globals = FALSE)
  sockets <- list(slow = Varnholt:::worker_socket(slow), fast = Varnholt:::worker_socket(fast))
  for (which in names(sockets)) {
    f <- if (which == "slow") slow else fast
    found <- ls(f, all.names = TRUE)
    node <- get0("node", envir = f, inherits = FALSE)
    expect(inherits(sockets[[which]], "sockconn"), paste0(
      "worker_socket() found no socket in a multisession future (future ", utils::packageVersion("future"),
      "): the fields it reads, `node` and `workers[[node]]$con` (`workers` in the future or in its `backend`), have moved. ",
      "finished_among() now asks every busy worker each millisecond; update worker_socket(). ",
      "The future holds: ", paste(found, collapse = ", "),
      if (!is.null(node)) paste0("; `node` is ", deparse(node))))
  }
  skip_if_not(all(vapply(sockets, inherits, NA, what = "sockconn")), "no sockets to compare")
  expect(!identical(as.integer(sockets$slow), as.integer(sockets$fast)),
         "worker_socket() gave the same socket for futures running on two different workers")
  # The finished future's worker writes to the socket found for it.
  expect(socketSelect(list(sockets$fast), timeout = 60),
         "the socket worker_socket() found for a finished future was never written to: it is not its worker's")
  expect_identical(future::value(fast), "fast")
  expect_identical(future::value(slow), "slow")
})
