# Edge sums spread over the workers of a future plan: the matrix must be the
# one routine call's to the bit (NA and NaN told apart), whatever the plan,
# whatever the design the groups are split by, and whether or not the work
# is split at all. Two workers at most.

skip_without_future <- function() {
  skip_if_not_installed("future")
  skip_if_not_installed("progressr")
}

# The routine called once on all the groups, cut-off scale * betaa as given.
single_call <- function(points, groups, kernel_factor, cutoff_scale, betaa = 4) {
  if (betaa == 4) return(conductance(group_set_of(groups, cutoff_scale), points, kernel_factor, 4))
  sums <- NULL
  utils::capture.output(sums <- conductance(group_set_of(groups, cutoff_scale), points, kernel_factor, betaa))
  sums
}

# Clusters far enough apart that some pairs are cut off; NA and NaN in
# coordinates of members and of a representative; an empty group; a
# representative that is no member; a group whose members repeat.
mixed_fixture <- function() {
  f <- random_fixture(11, 90, 3, 10, spread = 2)
  x <- f$points
  x[f$groups[[2]][[2]][1], 1] <- NA
  x[f$groups[[5]][[2]][2], 3] <- NaN
  x[f$groups[[7]][[1]], 2] <- NaN
  groups <- f$groups
  groups[[4]] <- group_of(groups[[4]][[1]], integer())
  groups[[9]] <- group_of(groups[[9]][[2]][1], rep(groups[[9]][[2]], 2))
  # Rows in two groups, and a representative outside its group.
  groups[[6]] <- group_of(groups[[6]][[1]], c(groups[[6]][[2]], groups[[3]][[2]][1:2]))
  groups[[10]] <- group_of(groups[[1]][[2]][1], groups[[10]][[2]])
  list(points = x, groups = groups, cutoff_scale = 1, kernel_factor = 0.5)
}

# Enough groups that every design has blocks of several groups somewhere.
larger_fixture <- function() {
  f <- random_fixture(12, 300, 2, 16, spread = 3)
  f$points[f$groups[[3]][[2]][1], 2] <- NA
  list(points = f$points, groups = f$groups, cutoff_scale = 0.75, kernel_factor = 0.4)
}

small_fixtures <- function() {
  f <- random_fixture(13, 12, 2, 2)
  list(
    "no groups" = list(points = f$points, groups = list(), cutoff_scale = 1, kernel_factor = 0.5),
    "one group" = list(points = f$points, groups = f$groups[1], cutoff_scale = 1, kernel_factor = 0.5),
    "two groups" = list(points = f$points, groups = f$groups, cutoff_scale = 1, kernel_factor = 0.5),
    "two groups, one empty" = list(points = f$points, groups = list(f$groups[[1]], group_of(3, integer())),
                                   cutoff_scale = 1, kernel_factor = 0.5)
  )
}

schemes <- list(
  "chosen by cost" = NULL,
  "plane of order 1" = list(type = "plane", q = 1),
  "plane of order 2" = list(type = "plane", q = 2),
  "plane of order 3" = list(type = "plane", q = 3),
  "plane of order 5" = list(type = "plane", q = 5),
  "pairs of 3 blocks" = list(type = "pairs", blocks = 3),
  "pairs of 7 blocks" = list(type = "pairs", blocks = 7),
  "every pair of groups" = list(type = "pairs", blocks = 10)
)

over_plan <- function(f, scheme = NULL, betaa = 4, min_seconds = 0) {
  Varnholt:::edge_sums_over_plan(f$points, f$groups, f$kernel_factor, f$cutoff_scale, betaa,
                                 min_seconds = min_seconds, scheme = scheme)
}

# The workers must run the copy of the package under test, found through
# the library path they inherit.
expect_workers_load_this_package <- function() {
  here <- getNamespaceInfo("Varnholt", "path")
  there <- future::value(future::future(getNamespaceInfo("Varnholt", "path"), packages = "Varnholt"))
  expect_identical(there, here)
}

# The exported functions, every call split as far as it goes
# (Varnholt.split_min_seconds = 0), against what they give with no plan set:
# the edge sums with their bounds, a tolerance's cut-off, and conductance()
# with its inside weights through parts (a group of more than 110 members).
labels_of_fixture <- function(f) {
  labels <- integer(nrow(f$points))
  for (g in seq_along(f$groups)) labels[f$groups[[g]][[2]]] <- g
  labels
}
by_function <- function() {
  f <- larger_fixture()
  labels <- labels_of_fixture(f)
  # Two groups of about 130 members: their inside weights go through parts.
  big <- random_fixture(14, 260, 2, 2, spread = 2)
  list(edge_sums = edge_sums(f$points, labels, 0.4, 0.75, bounds = TRUE, missing = "propagate"),
       tolerance = edge_sums(f$points, labels, 0.4, tolerance = 1e-6, missing = "propagate"),
       conductance = Varnholt::conductance(f$points, labels, 0.4, cutoff_scale = 0.75, missing = "propagate"),
       large_groups = Varnholt::conductance(big$points, labels_of_fixture(big), 0.5))
}
unsplit_functions <- by_function()

expect_functions_as_unsplit <- function(label) {
  old <- options(Varnholt.split_min_seconds = 0)
  on.exit(options(old), add = TRUE)
  got <- by_function()
  for (name in names(got)) expect_identical(got[[name]], unsplit_functions[[name]], label = paste(label, name))
}

expect_same_as_one_call <- function(label) {
  expect_functions_as_unsplit(label)
  for (f_name in c("mixed", "larger")) {
    f <- if (f_name == "mixed") mixed_fixture() else larger_fixture()
    expected <- single_call(f$points, f$groups, f$kernel_factor, f$cutoff_scale)
    for (s_name in names(schemes)) {
      expect_exact(over_plan(f, schemes[[s_name]]), expected,
                   label = paste(label, f_name, s_name, sep = ", "))
    }
    # betaa other than 4 is given as a quarter of the cut-off: no notice.
    expect_silent(got <- over_plan(f, schemes[["plane of order 2"]], betaa = 2))
    expect_exact(got, single_call(f$points, f$groups, f$kernel_factor, f$cutoff_scale, 2),
                 label = paste(label, f_name, "betaa 2", sep = ", "))
    expect_exact(over_plan(f, min_seconds = 0.25), expected, label = paste(label, f_name, "not split"))
  }
  for (name in names(small_fixtures())) {
    f <- small_fixtures()[[name]]
    expect_exact(over_plan(f), single_call(f$points, f$groups, f$kernel_factor, f$cutoff_scale),
                 label = paste(label, name, sep = ", "))
  }
  # Several calls at once, some split and some not, each its own result.
  fs <- c(list(mixed_fixture(), larger_fixture()), small_fixtures())
  calls <- lapply(fs, function(f) list(f$points, f$groups, f$kernel_factor, f$cutoff_scale, 4))
  got <- Varnholt:::routine_calls_over_plan(unname(calls), min_seconds = 0)
  expect_length(got, length(fs))
  for (i in seq_along(fs)) {
    expect_exact(got[[i]], single_call(fs[[i]]$points, fs[[i]]$groups, fs[[i]]$kernel_factor, fs[[i]]$cutoff_scale),
                 label = paste(label, "call", i, "of several"))
  }
}

test_that("every design meets every two blocks in exactly one task", {
  for (design in c(lapply(c(1, 2, 3, 5, 7, 11, 13), function(q) list(type = "plane", q = q)),
                   lapply(c(3, 4, 10), function(b) list(type = "pairs", blocks = b)))) {
    d <- Varnholt:::design_lines(design)
    meetings <- matrix(0L, d$blocks, d$blocks)
    for (line in d$lines) meetings[line, line] <- meetings[line, line] + 1L
    label <- paste(design$type, design$q, design$blocks)
    expect_true(all(meetings[upper.tri(meetings)] == 1L), label = label)
    if (design$type == "plane") {
      expect_equal(length(d$lines), d$blocks, label = label)
      expect_true(all(lengths(d$lines) == design$q + 1L), label = label)
    }
  }
})

# The look that decides whether to split sums the same costs as the
# planning's table for as many sampled rows: the pair of a group with itself
# left out, missing coordinates counted as exact pairs, runs of groups
# standing behind each sampled row.
test_that("the first look at the work gives the planning estimate's total", {
  fs <- c(list(mixed = mixed_fixture(), larger = larger_fixture(),
               "no coordinates" = list(points = matrix(0, 30, 0), groups = random_fixture(5, 30, 1, 6)$groups,
                                       cutoff_scale = 1, kernel_factor = 0.5)),
          small_fixtures())
  for (name in names(fs)) {
    f <- fs[[name]]
    # Two groups take a shorter way: each fixture's first two, and its first
    # and last (a near pair and a far one in most).
    k <- length(f$groups)
    subsets <- list(all = seq_len(k), "first two" = seq_len(min(2L, k)), "first and last" = unique(c(1L, k)),
                    "seventh and second" = if (k >= 7L) c(7L, 2L))
    subsets <- Filter(length, subsets)
    for (subset in names(subsets)) {
      call <- Varnholt:::with_sizes_and_representatives(
        Varnholt:::as_routine_call(list(f$points, f$groups[subsets[[subset]]], f$kernel_factor, f$cutoff_scale, 4)))
      for (rows in c(1L, 3L, 8L, 100L)) {
        expect_equal(Varnholt:::first_look_cost(call, rows), Varnholt:::estimate_call_cost(call, rows)$total,
                     tolerance = 1e-12, label = paste(name, subset, rows, "rows"))
      }
    }
  }
})

# Small work is told from large, before any look, by a bound on the terms
# of the pairs summed exactly: it may count pairs the cut-off removes, never
# miss one the routine sums. The pairs by plain loops: a NaN distance (NaN
# or NA in either representative) is summed exactly, an infinite one is not.
test_that("the bound that judges work small before any look never misses an exact pair", {
  exact_terms <- function(points, groups, cutoff) {
    total <- 0
    for (i in seq_along(groups)) for (j in seq_along(groups)) {
      if (i == j) next
      a <- points[groups[[i]][[1]], ]
      b <- points[groups[[j]][[1]], ]
      if (!isTRUE(sqrt(sum((a - b)^2)) > cutoff)) {
        total <- total + length(groups[[i]][[2]]) * length(groups[[j]][[2]])
      }
    }
    total
  }
  far <- random_fixture(14, 400, 2, 60, spread = 40)
  far$points[far$groups[[3]][[1]], 1] <- Inf
  far$points[far$groups[[8]][[1]], 2] <- NaN
  far$points[far$groups[[12]][[1]], 2] <- -Inf
  line <- random_fixture(15, 200, 1, 30, spread = 30)
  # The same line in the plane, where the first coordinate tells all but a
  # representative's NaN in the second.
  plane <- line
  plane$points <- cbind(line$points, 0)
  plane$points[plane$groups[[5]][[1]], 2] <- NaN
  fs <- list(mixed = mixed_fixture(), larger = larger_fixture(),
             "far apart, infinite coordinates" = c(far, cutoff_scale = 0.5),
             "one coordinate" = c(line, cutoff_scale = 0.25),
             "a line in the plane, a NaN off it" = c(plane, cutoff_scale = 0.25))
  for (name in names(fs)) {
    f <- fs[[name]]
    cutoff <- f$cutoff_scale * 4
    call <- Varnholt:::with_sizes_and_representatives(
      Varnholt:::as_routine_call(list(f$points, f$groups, 0.5, f$cutoff_scale, 4)))
    bound <- Varnholt:::near_terms_bound(call)
    expect_gte(bound, exact_terms(f$points, f$groups, cutoff), label = name)
    if (!name %in% c("mixed", "larger")) {
      n <- call$sizes
      expect_lt(bound, 0.5 * (sum(n)^2 - sum(n^2)), label = name)
    }
  }
})

test_that("a chunk sends each of its groups once, as the coordinates of its rows", {
  f <- mixed_fixture()
  call <- Varnholt:::with_sizes_and_representatives(
    Varnholt:::as_routine_call(list(f$points, f$groups, f$kernel_factor, f$cutoff_scale, 4)))
  tasks <- list(list(call = 1L, groups = c(2L, 4L, 7L)), list(call = 1L, groups = c(4L, 9L)))
  payload <- Varnholt:::chunk_payload(list(call), tasks)[[1]]
  expect_length(payload$group_list, 4L)
  expect_identical(nrow(payload$points), sum(1L + lengths(lapply(f$groups[c(2, 4, 7, 9)], `[[`, 2L))))
  for (t in seq_along(tasks)) {
    sent <- payload$group_list[payload$task_groups[[t]]]
    for (g in seq_along(sent)) {
      original <- f$groups[[tasks[[t]]$groups[g]]]
      expect_identical(payload$points[sent[[g]][[1]], ], f$points[original[[1]][1], ])
      expect_identical(payload$points[sent[[g]][[2]], , drop = FALSE], f$points[original[[2]], , drop = FALSE])
    }
  }
  # Groups holding half the rows or more: the matrix as it is, and the groups.
  tasks <- list(list(call = 1L, groups = 1:6), list(call = 1L, groups = c(5L, 8L)))
  payload <- Varnholt:::chunk_payload(list(call), tasks)[[1]]
  expect_identical(payload$points, f$points)
  expect_identical(payload$group_list, f$groups[c(1:6, 8)])
  expect_identical(payload$task_groups, list(1:6, c(5L, 7L)))
})

test_that("under the sequential plan the matrix is the one routine call's", {
  skip_if_not_installed("future")
  old <- future::plan(future::sequential)
  on.exit(future::plan(old), add = TRUE)
  expect_same_as_one_call("sequential")
})

# A long call under a plan of one worker runs here in steps so that its
# progress moves with the work; the steps hold every pair once, so the
# bits are the one call's. The option lowers the length that counts as long.
test_that("under the sequential plan a long call tells its progress in steps, with the one call's bits", {
  skip_if_not_installed("future")
  skip_if_not_installed("progressr")
  old <- future::plan(future::sequential)
  on.exit(future::plan(old), add = TRUE)
  old_options <- options(progressr.enable = TRUE, Varnholt.progress_min_seconds = 0)
  on.exit(options(old_options), add = TRUE)
  updates <- function(expr) {
    amounts <- numeric()
    value <- progressr::with_progress(withCallingHandlers(expr, progression = function(p) {
      if (identical(p$type, "update")) amounts <<- c(amounts, p$amount)
    }), handlers = progressr::handler_void())
    list(value = value, amounts = amounts)
  }
  f <- larger_fixture()
  got <- updates(Varnholt:::edge_sums_over_plan(f$points, f$groups, f$kernel_factor, f$cutoff_scale, 4))
  expect_exact(got$value, single_call(f$points, f$groups, f$kernel_factor, f$cutoff_scale))
  expect_gt(length(got$amounts), 3L)
  expect_equal(sum(got$amounts), 1000)
  # The exported functions, whose calls go the same way.
  labels <- rep(seq_along(f$groups), lengths(lapply(f$groups, `[[`, 2L)))
  rows <- unlist(lapply(f$groups, `[[`, 2L))
  x <- f$points[rows, , drop = FALSE]
  x[is.na(x)] <- 0
  got <- updates(Varnholt::conductance(x, labels, 0.4))
  options(Varnholt.progress_min_seconds = Inf)
  expect_identical(got$value, Varnholt::conductance(x, labels, 0.4))
  expect_gt(length(got$amounts), 1L)
})

test_that("under a multisession plan of two workers the matrix is the one routine call's", {
  skip_without_future()
  old <- future::plan(future::multisession, workers = 2)
  on.exit(future::plan(old), add = TRUE)
  expect_workers_load_this_package()
  expect_same_as_one_call("multisession")
})

# Named hosts, as for other machines; the plan starts the two workers and
# stops them when it is replaced.
test_that("under a cluster plan of two local workers the matrix is the one routine call's", {
  skip_without_future()
  old <- future::plan(future::cluster, workers = c("localhost", "localhost"))
  on.exit(future::plan(old), add = TRUE)
  expect_workers_load_this_package()
  expect_same_as_one_call("cluster")
})

# Forked workers have no socket to wait on: the main process asks them in turn.
test_that("under a multicore plan of two workers the matrix is the one routine call's", {
  skip_without_future()
  skip_if_not(future::supportsMulticore(), "forked workers are not supported here")
  old <- future::plan(future::multicore, workers = 2)
  on.exit(future::plan(old), add = TRUE)
  for (f_name in c("mixed", "larger")) {
    f <- if (f_name == "mixed") mixed_fixture() else larger_fixture()
    expected <- single_call(f$points, f$groups, f$kernel_factor, f$cutoff_scale)
    for (s_name in c("chosen by cost", "plane of order 3", "every pair of groups")) {
      expect_exact(over_plan(f, schemes[[s_name]]), expected, label = paste("multicore", f_name, s_name, sep = ", "))
    }
  }
})

test_that("progress comes once a task, in units of the work, when the user enables it, and not for unsplit work", {
  skip_without_future()
  old <- future::plan(future::multisession, workers = 2)
  on.exit(future::plan(old), add = TRUE)
  old_options <- options(progressr.enable = TRUE)
  on.exit(options(old_options), add = TRUE)
  f <- larger_fixture()
  seen <- function(expr) {
    types <- character()
    amounts <- numeric()
    steps <- NA_real_
    progressr::with_progress(withCallingHandlers(expr, progression = function(p) {
      types <<- c(types, p$type)
      if (identical(p$type, "update")) amounts <<- c(amounts, p$amount)
      if (identical(p$type, "initiate")) steps <<- p$steps
    }), handlers = progressr::handler_void())
    list(types = types, amounts = amounts, steps = steps)
  }
  # A plane of order 2 has seven lines, each a task, told by its worker as
  # it ends, each in proportion to its estimated cost. (Workers refused for
  # their bits, as under valgrind, leave the tasks to this process, which
  # tells a chunk at a time.)
  got <- seen(over_plan(f, list(type = "plane", q = 2)))
  if (Varnholt:::worker_checks$last_call[["refused"]] == 0L) {
    expect_equal(sum(got$types == "update"), 7)
    expect_gt(diff(range(got$amounts)), 0)
  }
  expect_equal(got$steps, 1000)
  expect_equal(sum(got$amounts), 1000)
  expect_equal(sum(got$types == "finish"), 1)
  # Too little work to split: one routine call and no progress at all.
  got <- seen(over_plan(f, min_seconds = 0.25))
  expect_length(got$types, 0)
})

test_that("a split call leaves the session's future options as they were", {
  skip_without_future()
  old <- future::plan(future::multisession, workers = 2)
  on.exit(future::plan(old), add = TRUE)
  f <- larger_fixture()
  names <- c("future.wait.interval", "future.wait.alpha", "future.cluster.resolved.timeout",
             "future.resolved.timeout")
  before <- options()[names]
  expect_identical(over_plan(f), single_call(f$points, f$groups, f$kernel_factor, f$cutoff_scale))
  expect_identical(options()[names], before)
})

# Runs call() under an elapsed-time limit; returns the error's message.
message_at_time_limit <- function(call, seconds) {
  tryCatch({
    setTimeLimit(elapsed = seconds, transient = TRUE)
    call()
    NA_character_
  }, error = conditionMessage, finally = setTimeLimit())
}

test_that("a time limit stops a long call under the sequential plan, and the next call is right", {
  skip_if_not_installed("future")
  old <- future::plan(future::sequential)
  on.exit(future::plan(old), add = TRUE)
  # Two groups of 40000 members on a line, summed exactly: tens of seconds.
  x <- matrix(seq(0, 1, length.out = 80000), ncol = 1)
  groups <- list(group_of(1, 1:40000), group_of(40001, 40001:80000))
  # Run once: expect_match() may evaluate its object twice.
  started <- proc.time()[["elapsed"]]
  message <- message_at_time_limit(function() Varnholt:::edge_sums_over_plan(x, groups, 0.5, 1e9, 4), 1)
  expect_lt(proc.time()[["elapsed"]] - started, 10)
  expect_match(message, "elapsed time limit")
  f <- mixed_fixture()
  expect_exact(over_plan(f), single_call(f$points, f$groups, f$kernel_factor, f$cutoff_scale))
})

# The workers finish the task they hold (a few seconds here); the session
# goes on at once, and the next call, split too, is right.
test_that("a time limit stops a split call under a multisession plan, and the next call is right", {
  skip_without_future()
  # Under valgrind the workers are refused (its exp differs in last bits), so
  # the main process spends its time launching and collecting futures; a
  # limit that fires inside the future package's own code can be caught and
  # dropped there, where this package never sees it.
  skip_if(nzchar(Sys.getenv("VARNHOLT_UNDER_VALGRIND")), "a time limit inside future's code can be dropped there")
  old <- future::plan(future::multisession, workers = 2)
  on.exit(future::plan(old), add = TRUE)
  x <- matrix(seq(0, 1, length.out = 60000), ncol = 1)
  groups <- lapply(0:5, function(i) group_of(i * 10000 + 1, i * 10000 + 1:10000))
  # Run once: expect_match() may evaluate its object twice, and the second
  # call would wait for the workers still busy with the first.
  started <- proc.time()[["elapsed"]]
  message <- message_at_time_limit(function() Varnholt:::edge_sums_over_plan(x, groups, 0.5, 1e9, 4), 1)
  expect_lt(proc.time()[["elapsed"]] - started, 5)
  expect_match(message, "elapsed time limit")
  f <- larger_fixture()
  expect_exact(over_plan(f), single_call(f$points, f$groups, f$kernel_factor, f$cutoff_scale))
})
