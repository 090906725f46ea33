# Plots and printing of conductance() tables and compare_groupings()
# comparisons, in base graphics. Both results stay data frames; their large
# attributes (the edge sums, the tables) are never printed.

print.varnholt_conductance <- function(x, ...) {
  print_plain_frame(x, ...)
}

print.varnholt_comparison <- function(x, ...) {
  print_plain_frame(x, ...)
}

print_plain_frame <- function(x, ...) {
  plain <- x
  attributes(plain) <- attributes(x)[c("names", "row.names")]
  class(plain) <- "data.frame"
  print(plain, ...)
  invisible(x)
}

# The bounds as vertical intervals where they have a width; those shorter
# than a point on the device are hidden by the value's mark anyway (and
# arrows() refuses them). TRUE when any has a width.
draw_intervals <- function(x, lower, upper, col) {
  wide <- wider_than_rounding(lower, upper)
  inches_per_unit <- graphics::par("pin")[2L] / diff(graphics::par("usr")[3:4])
  height <- if (graphics::par("ylog")) suppressWarnings(log10(upper) - log10(lower)) else upper - lower
  seen <- wide & !is.na(height) & height * inches_per_unit > 1 / 72
  if (any(seen)) {
    graphics::arrows(x[seen], lower[seen], x[seen], upper[seen], angle = 90, code = 3,
                     length = 0.04, col = col)
  }
  any(wide)
}

# Every interval holds its figure's real value, so even an exact call's is a
# few hundred units of rounding wide; only what an approximation adds is
# an interval worth drawing or naming in the key.
wider_than_rounding <- function(lower, upper) {
  is.finite(lower) & is.finite(upper) & upper - lower > 1e-9 * pmax(abs(lower), abs(upper))
}

# What a user's `...` may set in these plots, read by name: xlim, ylim,
# log ("" or "y": the x axis counts groups), col (the ink, recycled over
# the figures drawn); the rest goes to plot.window(). Anything plot.window()
# takes for itself from these is refused here by name, not left to clash.
plot_options <- function(...) {
  given <- list(...)
  named <- names(given)
  if (length(given) > 0L && (is.null(named) || any(!nzchar(named)))) {
    stop_argument("...", "hold named graphical parameters", "a value given by position")
  }
  log <- if (is.null(given$log)) "" else given$log
  if (!(identical(log, "") || identical(log, "y"))) {
    stop_argument("log", "be \"\" or \"y\" (the x axis counts groups)", describe_value(log))
  }
  for (axis_range in c("xlim", "ylim")) {
    value <- given[[axis_range]]
    if (!is.null(value) && (!is.numeric(value) || length(value) != 2L || !all(is.finite(value)) ||
                            value[1L] >= value[2L] || (axis_range == "ylim" && log == "y" && value[1L] <= 0))) {
      stop_argument(axis_range, sprintf("be two increasing finite numbers%s",
                                        if (axis_range == "ylim" && log == "y") ", above 0 on a log axis" else ""),
                    describe_value(value))
    }
  }
  list(xlim = given$xlim, ylim = given$ylim, log = log, col = given$col,
       rest = given[setdiff(named, c("xlim", "ylim", "log", "col"))])
}

# A new plot whose y range, from 0 (from the smallest value on a log axis),
# leaves a band above `data_top` for the legend, laid out in one row if it
# fits the width, else in two columns or one; then the legend, the box and
# the titles. `key` holds legend()'s arguments other than the position. A
# user's ylim is taken as it is, the legend inside it.
open_panel <- function(xlim, shown, key, main, xlab, ylab, options, xlab_line = NA) {
  graphics::plot.new()
  if (!is.null(options$xlim)) xlim <- options$xlim
  log_axis <- options$log == "y"
  shown <- shown[is.finite(shown) & (!log_axis | shown > 0)]
  data_top <- max(shown, if (log_axis) 1e-3 else 0.05)
  bottom <- if (log_axis) min(shown, data_top / 10) else 0
  window <- function(ylim) do.call(graphics::plot.window, c(list(xlim, ylim, log = options$log), options$rest))
  span <- function(low, high) if (log_axis) log10(high) - log10(low) else high - low
  if (is.null(options$ylim)) {
    window(c(bottom, data_top))
    width <- diff(graphics::par("usr")[1:2])
    layout <- list(list(horiz = TRUE), list(ncol = 2L), list(ncol = 1L))
    for (shape in layout) {
      fitted <- do.call(graphics::legend, c(list("topleft", plot = FALSE), key, shape))
      if (fitted$rect$w <= width || identical(shape$ncol, 1L)) break
    }
    if (fitted$rect$w > width) {
      key$cex <- key$cex * max(0.6, width / fitted$rect$w)
      fitted <- do.call(graphics::legend, c(list("topleft", plot = FALSE), key, shape))
    }
    band <- fitted$rect$h / diff(graphics::par("usr")[3:4])
    grow <- 1.04 / max(1 - band * 1.1, 0.3)
    top <- if (log_axis) bottom * 10^(span(bottom, data_top) * grow) else data_top * grow
    window(c(bottom, top))
  } else {
    shape <- list(ncol = 1L)
    window(options$ylim)
  }
  do.call(graphics::legend, c(list("topleft"), key, shape))
  graphics::box()
  graphics::axis(2, las = 1)
  graphics::title(main = main, ylab = ylab)
  graphics::title(xlab = xlab, line = xlab_line)
}

# Lines of margin that labels drawn perpendicular to the axis need.
margin_for_labels <- function(labels) {
  inches <- max(graphics::strwidth(labels, units = "inches"), 0)
  inches / graphics::par("csi") + 1.2
}

check_plotted_columns <- function(x, columns, what) {
  absent <- setdiff(columns, names(x))
  if (length(absent) > 0L) {
    stop_argument("x", sprintf("be %s with the columns %s", what,
                               paste0("`", columns, "`", collapse = ", ")),
                  sprintf("one without `%s`", absent[[1L]]))
  }
}

# Each group's conductance, its circle's area proportional to the group's
# size (the size written beside it when there are few groups), the bounds
# as intervals, the largest conductance as a dashed line. Long group names
# stand perpendicular to the axis in a bottom margin made wide enough.
plot.varnholt_conductance <- function(x, y, ..., main = "Conductance of each group",
                                      xlab = "group", ylab = "conductance") {
  check_plotted_columns(x, "conductance", "a table of conductance()")
  options <- plot_options(...)
  k <- nrow(x)
  value <- x$conductance
  lower <- if (is.null(x$conductance_lower)) value else x$conductance_lower
  upper <- if (is.null(x$conductance_upper)) value else x$conductance_upper
  sizes <- if (is.null(x$size)) rep.int(1, k) else x$size
  at <- seq_len(k)
  largest <- suppressWarnings(max(value, na.rm = TRUE))
  few <- k <= 30L
  radius <- 0.8 + 2.2 * sqrt(sizes / max(sizes, 1))
  ink <- if (is.null(options$col)) "#0072B2" else options$col[[1L]]
  has_bounds <- any(wider_than_rounding(lower, upper))
  labelled <- few && !is.null(x$size)
  key <- list(legend = c(if (labelled) "conductance (area and label: group size)"
                         else "conductance (area: group size)",
                         if (has_bounds) "lower to upper bound", "largest conductance"),
              pch = c(21, if (has_bounds) NA, NA),
              lty = c(NA, if (has_bounds) 1, 2), col = c(ink, if (has_bounds) "grey30", "grey40"),
              pt.bg = c(grDevices::adjustcolor(ink, 0.5), if (has_bounds) NA, NA),
              bty = "n", cex = 0.75)
  names_across <- few && max(nchar(rownames(x))) > 3L
  op <- graphics::par(mar = graphics::par("mar"))
  on.exit(graphics::par(op))
  name_lines <- if (names_across) margin_for_labels(rownames(x)) else NA
  if (names_across) graphics::par(mar = replace(graphics::par("mar"), 1L, name_lines + 1.5))
  open_panel(c(0.5, k + 0.5), c(0, value, lower, upper), key, main, xlab, ylab, options,
             xlab_line = name_lines + 0.2)
  if (few) {
    graphics::axis(1, at = at, labels = rownames(x), las = if (names_across) 2 else 1)
  } else {
    graphics::axis(1)
  }
  if (is.finite(largest)) graphics::abline(h = largest, lty = 2, col = "grey40")
  draw_intervals(at, lower, upper, "grey30")
  graphics::points(at, value, pch = 21, bg = grDevices::adjustcolor(ink, 0.5), col = ink, cex = radius)
  if (labelled) {
    graphics::text(at, value, labels = sizes, pos = 4, offset = 0.9, cex = 0.7, col = "grey20")
  }
  invisible(x)
}

# The largest conductance (top) and the normalized cut (bottom) of each
# grouping, against the number of groups when the groupings have distinct
# numbers of groups, else against their names in order; bounds as
# intervals. Over consecutive numbers of groups the grouping just before
# the largest rise of the largest conductance is filled: the k after which
# a group splits worst. `which` draws one panel; on a device the user has
# laid out in several figures, the panels take its next figures.
plot.varnholt_comparison <- function(x, y, ..., which = c("largest_conductance", "normalized_cut"),
                                     main = "Groupings compared", xlab = NULL, ylab = NULL) {
  check_plotted_columns(x, c("grouping", "groups", "largest_conductance", "normalized_cut"),
                        "a comparison of compare_groupings()")
  figures <- c("largest_conductance", "normalized_cut")
  if (!is.character(which) || length(which) < 1L || anyNA(which) || !all(which %in% figures) ||
      anyDuplicated(which)) {
    stop_argument("which", "hold \"largest_conductance\", \"normalized_cut\" or both", describe_value(which))
  }
  options <- plot_options(...)
  by_count <- !anyDuplicated(x$groups)
  shown <- if (by_count) order(x$groups) else seq_len(nrow(x))
  at <- if (by_count) x$groups[shown] else seq_along(shown)
  if (is.null(xlab)) xlab <- if (by_count) "number of groups" else "grouping"
  labels <- if (by_count) at else x$grouping[shown]
  names_across <- !by_count && max(nchar(x$grouping)) > 3L
  ink <- rep_len(if (is.null(options$col)) c("#0072B2", "#D55E00") else options$col, 2L)
  ylab <- rep_len(if (is.null(ylab)) c("largest conductance", "normalized cut") else ylab, 2L)
  column <- function(name) {
    if (is.null(x[[name]])) x[[sub("_(lower|upper)$", "", name)]][shown] else x[[name]][shown]
  }
  laid_out <- prod(graphics::par("mfrow")) > 1L
  op <- graphics::par(mgp = c(2.5, 0.7, 0), mar = graphics::par("mar"))
  if (!laid_out && length(which) == 2L) op <- c(op, graphics::par(mfrow = c(2L, 1L)))
  on.exit(graphics::par(op))
  below <- if (names_across) margin_for_labels(labels) else 2.5
  for (j in seq_along(which)) {
    f <- match(which[[j]], figures)
    last <- j == length(which)
    graphics::par(mar = c(if (last) below + 1.5 else 1.5, 4.5, if (j == 1L && nzchar(main)) 2.5 else 1, 1))
    comparison_panel(at, labels, column(figures[f]), column(paste0(figures[f], "_lower")),
                     column(paste0(figures[f], "_upper")), ink[f], c(21, 24)[f], ylab[f],
                     if (j == 1L) main else "", if (last) xlab else "", last, names_across,
                     by_count && f == 1L, options, if (names_across) below + 0.2 else NA)
  }
  invisible(x)
}

# One panel of the comparison. Group names under the axis only in the
# lowest panel, so they never run into the panel below.
comparison_panel <- function(at, labels, value, lower, upper, ink, pch, ylab, title, xlab,
                             names_below, names_across, mark_rise, options, xlab_line) {
  has_bounds <- any(wider_than_rounding(lower, upper))
  before_rise <- if (mark_rise && length(at) > 2L && all(diff(at) == 1)) {
    rise <- diff(value)
    if (any(is.finite(rise))) which.max(rise)
  }
  marked <- !is.null(before_rise)
  key <- list(legend = c(ylab, if (marked) "before its largest rise", if (has_bounds) "lower to upper bound"),
              pch = c(pch, if (marked) pch, if (has_bounds) NA), lty = c(1, if (marked) NA, if (has_bounds) 1),
              col = ink, pt.bg = c("white", if (marked) ink, if (has_bounds) NA), bty = "n", cex = 0.75)
  open_panel(range(at) + c(-0.3, 0.3) * max(1, diff(range(at)) / 10), c(0, value, lower, upper), key,
             title, xlab, ylab, options, xlab_line)
  graphics::axis(1, at = at, labels = if (names_below) labels else FALSE, las = if (names_across) 2 else 1)
  draw_intervals(at, lower, upper, ink)
  graphics::lines(at, value, col = ink)
  graphics::points(at, value, pch = pch, col = ink, bg = "white")
  if (marked) graphics::points(at[before_rise], value[before_rise], pch = pch, col = ink, bg = ink)
}

# choose_k()'s result: the data's largest conductance at each k (and at the
# k after the last, whose rise the last k needs) against the references'
# mean and a band of one standard error either side; the chosen k filled,
# with a dotted line, and the rule in the legend.
plot.varnholt_choice <- function(x, y, ..., main = "Choosing k", xlab = "number of groups k",
                                 ylab = "largest conductance") {
  check_plotted_columns(x, c("k", "largest_conductance", "reference_mean", "reference_se"),
                        "a result of choose_k()")
  options <- plot_options(...)
  after <- attr(x, "next_figure")
  k <- c(x$k, after[["k"]])
  figure <- c(x$largest_conductance, after[["largest_conductance"]])
  reference <- c(x$reference_mean, after[["reference_mean"]])
  se <- c(x$reference_se, NA)
  se[length(se)] <- se[length(se) - 1L]
  chosen <- attr(x, "chosen_k")
  ink <- rep_len(if (is.null(options$col)) c("#0072B2", "grey40") else options$col, 2L)
  band <- grDevices::adjustcolor(ink[2L], 0.3)
  key <- list(legend = c("data", sprintf("references: mean, 1 SE band (%d sets)", attr(x, "references")),
                         if (is.na(chosen)) "no k below the references"
                         else sprintf("chosen k = %d: %s", chosen, rule_sentence(attr(x, "rule")))),
              pch = c(21, NA, if (is.na(chosen)) NA else 21), lty = c(1, 2, if (is.na(chosen)) NA else 3),
              lwd = c(1, 1, 1), col = c(ink[1L], ink[2L], ink[1L]),
              pt.bg = c("white", NA, ink[1L]), fill = c(NA, band, NA), border = c(NA, NA, NA),
              bty = "n", cex = 0.75)
  op <- graphics::par(mgp = c(2.5, 0.7, 0))
  on.exit(graphics::par(op))
  open_panel(range(k) + c(-0.4, 0.4), c(0, figure, reference + se), key, main, xlab, ylab, options)
  graphics::axis(1, at = k)
  lower_band <- reference - se
  if (options$log == "y") lower_band <- pmax(lower_band, 10^graphics::par("usr")[3L])
  graphics::polygon(c(k, rev(k)), c(lower_band, rev(reference + se)), col = band, border = NA)
  graphics::lines(k, reference, lty = 2, col = ink[2L])
  graphics::lines(k, figure, col = ink[1L])
  graphics::points(k, figure, pch = 21, col = ink[1L], bg = "white")
  if (!is.na(chosen)) {
    graphics::abline(v = chosen, lty = 3, col = ink[1L])
    graphics::points(chosen, figure[k == chosen], pch = 21, col = ink[1L], bg = ink[1L], cex = 1.4)
  }
  invisible(x)
}
