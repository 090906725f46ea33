# What the plot methods draw, read back from the device's display list: the
# intervals (arrows from each lower bound to its upper bound at the group's
# or grouping's place), the values' marks and the legend's words.


# The arrows drawn, one row each, with the panel (the count of new plots so
# far) they were drawn in.
intervals_drawn <- function(calls) {
  names <- vapply(calls, `[[`, "", "name")
  panel <- cumsum(names == "C_plot_new")
  rows <- lapply(which(names == "C_arrows"), function(i) {
    a <- calls[[i]]$args
    data.frame(panel = panel[i], x0 = a[[1L]], y0 = a[[2L]], x1 = a[[3L]], y1 = a[[4L]])
  })
  do.call(rbind, c(list(data.frame(panel = integer(), x0 = numeric(), y0 = numeric(), x1 = numeric(),
                                   y1 = numeric())), rows))
}

words_drawn <- function(calls) {
  unlist(lapply(calls[vapply(calls, `[[`, "", "name") == "C_text"], function(call) {
    Filter(is.character, call$args)
  }))
}

set.seed(4)
plot_points <- rbind(matrix(stats::rnorm(60), 30), matrix(stats::rnorm(60, 3), 30),
                     matrix(stats::rnorm(40, c(0, 6)), 20, byrow = TRUE))
plot_groups <- stats::cutree(stats::hclust(dist(plot_points)), 4)

test_that("a conductance table's bounds are drawn as one interval per group, from lower to upper end", {
  table <- Varnholt::conductance(plot_points, plot_groups, 0.5, cutoff_scale = 0.5)
  wide <- table$conductance_lower < table$conductance_upper
  expect_true(any(wide))
  calls <- drawn_calls(plot(table))
  drawn <- intervals_drawn(calls)
  at <- seq_len(nrow(table))[wide]
  expect_identical(nrow(drawn), sum(wide))
  expect_identical(drawn$x0, as.double(at))
  expect_identical(drawn$x1, as.double(at))
  expect_identical(drawn$y0, table$conductance_lower[wide])
  expect_identical(drawn$y1, table$conductance_upper[wide])
  expect_true("lower to upper bound" %in% words_drawn(calls))
  # The values' marks are at the conductances.
  marks <- Filter(function(call) identical(call$name, "C_plotXY"), calls)
  expect_true(any(vapply(marks, function(call) identical(call$args[[1L]]$y, table$conductance), NA)))
  # The exact table has no interval and says none.
  exact <- Varnholt::conductance(plot_points, plot_groups, 0.5)
  calls <- drawn_calls(plot(exact))
  expect_identical(nrow(intervals_drawn(calls)), 0L)
  expect_false("lower to upper bound" %in% words_drawn(calls))
})

test_that("an interval a few points tall is drawn, one under a point is left to the value's mark", {
  table <- Varnholt::conductance(plot_points, plot_groups, 0.5)
  value <- c(0.2, 0.4, 0.6, 0.8)
  table$conductance <- value
  # On a 7 inch device the y axis spans about 1 in 5.5 inches: 0.03 is about
  # 12 points, 0.001 a third of one.
  half <- c(0, 0.0005, 0.015, 0.15)
  table$conductance_lower <- value - half
  table$conductance_upper <- value + half
  drawn <- intervals_drawn(drawn_calls(plot(table)))
  expect_identical(drawn$x0, c(3, 4))
  expect_identical(drawn$y0, value[3:4] - half[3:4])
  expect_identical(drawn$y1, value[3:4] + half[3:4])
})

test_that("a comparison draws each figure's intervals in its own panel", {
  cuts <- stats::cutree(stats::hclust(dist(plot_points)), k = 2:5)
  # A cut-off at which every grouping's intervals are a few points tall or
  # more (at 0.5 the tightest is under a point, left to the value's mark).
  comparison <- Varnholt::compare_groupings(plot_points, cuts, 0.5, cutoff_scale = 0.25)
  drawn <- intervals_drawn(drawn_calls(plot(comparison)))
  order_shown <- order(comparison$groups)
  for (figure in list(list(panel = 1L, name = "largest_conductance"), list(panel = 2L, name = "normalized_cut"))) {
    lower <- comparison[[paste0(figure$name, "_lower")]][order_shown]
    upper <- comparison[[paste0(figure$name, "_upper")]][order_shown]
    wide <- is.finite(lower) & is.finite(upper) & lower < upper
    expect_true(any(wide), label = figure$name)
    mine <- drawn[drawn$panel == figure$panel, ]
    expect_identical(mine$x0, as.double(comparison$groups[order_shown][wide]), label = figure$name)
    expect_identical(mine$y0, lower[wide], label = figure$name)
    expect_identical(mine$y1, upper[wide], label = figure$name)
  }
  exact <- Varnholt::compare_groupings(plot_points, cuts, 0.5)
  expect_identical(nrow(intervals_drawn(drawn_calls(plot(exact)))), 0L)
})

test_that("the plots take ylim, log, col and titles by name, keep a user's layout, and give long names room", {
  cuts <- stats::cutree(stats::hclust(dist(plot_points)), k = 2:6)
  comparison <- Varnholt::compare_groupings(plot_points, cuts, 0.5)
  windows_of <- function(calls) lapply(Filter(function(call) identical(call$name, "C_plot_window"), calls),
                                       `[[`, "args")
  calls <- drawn_calls(plot(comparison, ylim = c(0, 3), main = "M", ylab = c("A", "B"), col = c("red", "blue")))
  titles_drawn <- function(calls) {
    unlist(lapply(Filter(function(call) call$name %in% c("C_title", "C_text"), calls),
                  function(call) Filter(is.character, call$args)))
  }
  windows <- windows_of(calls)
  expect_true(all(vapply(windows, function(a) identical(a[[2L]], c(0, 3)), NA)))
  words <- titles_drawn(calls)
  expect_true(all(c("M", "A", "B") %in% words))
  # The filled mark: the grouping before the largest rise of the largest
  # conductance, in the user's colour; the legend says what it is.
  value <- comparison$largest_conductance
  before <- which.max(diff(value))
  filled <- Filter(function(call) identical(call$name, "C_plotXY") && identical(call$args[[1L]]$y, value[before]),
                   calls)
  expect_length(filled, 1L)
  expect_identical(filled[[1L]]$args[[1L]]$x, as.double(comparison$groups[before]))
  expect_true("before its largest rise" %in% words)
  expect_false("smallest" %in% words)
  calls <- drawn_calls(plot(comparison, log = "y"))
  expect_true(all(vapply(windows_of(calls), function(a) identical(a[[3L]], "y"), NA)))
  for (bad in list(list(log = "x"), list(ylim = 1), list(xlim = c(2, 1)), list(which = "cut"))) {
    expect_error(do.call(plot, c(list(comparison), bad)),
                 sprintf("`%s` must", names(bad)), fixed = TRUE)
  }
  table <- Varnholt::conductance(plot_points, plot_groups, 0.5)
  calls <- drawn_calls(plot(table, ylim = c(0, 2), xlab = "X", col = "red"))
  expect_identical(windows_of(calls)[[1L]][[2L]], c(0, 2))
  expect_true("X" %in% titles_drawn(calls))

  # A user's layout is kept, the panels taking its next figures.
  grDevices::pdf(NULL, width = 7, height = 7)
  graphics::par(mfrow = c(2, 2))
  plot(comparison)
  expect_identical(graphics::par("mfrow"), c(2L, 2L))
  expect_identical(graphics::par("mfg"), c(1L, 2L, 2L, 2L))
  plot(comparison, which = "normalized_cut")
  expect_identical(graphics::par("mfg"), c(2L, 1L, 2L, 2L))
  grDevices::dev.off()

  # Long names: drawn once, under the lowest panel, in a margin they fit.
  named <- Varnholt::compare_groupings(plot_points, list(`a grouping with a long name` = cuts[, 2],
                                                        `another long grouping name` = 4 - cuts[, 2]), 0.5)
  grDevices::pdf(NULL, width = 7, height = 7)
  grDevices::dev.control("enable")
  plot(named)
  needed <- max(graphics::strwidth(named$grouping, units = "inches"))
  calls <- lapply(grDevices::recordPlot()[[1L]], function(item) as.list(item[[2L]]))
  grDevices::dev.off()
  names <- vapply(calls, function(call) call[[1L]]$name, "")
  panel <- cumsum(names == "C_plot_new")
  with_names <- which(names == "C_axis" & vapply(calls, function(call) length(call) >= 4L && is.character(call[[4L]]), NA))
  expect_identical(panel[with_names], 2L)
  margins <- Filter(Negate(is.null), lapply(calls[names == "C_par" & panel < 2L], function(call) call[[2L]]$mar))
  last_margin <- margins[[length(margins)]]
  expect_gt(last_margin[1L] * 0.2, needed)  # 0.2 inch a line at the pdf device's 12 point text
})
