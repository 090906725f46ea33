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
  wide <- is.finite(lower) & is.finite(upper) & upper > lower
  inches_per_unit <- graphics::par("pin")[2L] / diff(graphics::par("usr")[3:4])
  seen <- wide & (upper - lower) * inches_per_unit > 1 / 72
  if (any(seen)) {
    graphics::arrows(x[seen], lower[seen], x[seen], upper[seen], angle = 90, code = 3,
                     length = 0.04, col = col)
  }
  any(wide)
}

# A new plot whose y range, from 0, leaves a band above `data_top` for the
# legend, laid out in one row if it fits the width, else in two columns or
# one; then the legend, the box and the titles. `key` holds legend()'s
# arguments other than the position.
open_panel <- function(xlim, data_top, key, main, xlab, ylab, ...) {
  graphics::plot.new()
  data_top <- max(data_top, 0.05)
  graphics::plot.window(xlim, c(0, data_top), ...)
  width <- diff(graphics::par("usr")[1:2])
  layout <- list(list(horiz = TRUE), list(ncol = 2L), list(ncol = 1L))
  for (shape in layout) {
    fitted <- do.call(graphics::legend, c(list("topleft", plot = FALSE), key, shape))
    if (fitted$rect$w <= width || identical(shape$ncol, 1L)) break
  }
  band <- fitted$rect$h / diff(graphics::par("usr")[3:4])
  top <- data_top * 1.04 / max(1 - band * 1.1, 0.3)
  graphics::plot.window(xlim, c(0, top), ...)
  do.call(graphics::legend, c(list("topleft"), key, shape))
  graphics::box()
  graphics::axis(2, las = 1)
  graphics::title(main = main, xlab = xlab, ylab = ylab)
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
# as intervals, the largest conductance as a dashed line.
plot.varnholt_conductance <- function(x, y, ..., main = "Conductance of each group",
                                      xlab = "group", ylab = "conductance") {
  check_plotted_columns(x, "conductance", "a table of conductance()")
  k <- nrow(x)
  value <- x$conductance
  lower <- if (is.null(x$conductance_lower)) value else x$conductance_lower
  upper <- if (is.null(x$conductance_upper)) value else x$conductance_upper
  sizes <- if (is.null(x$size)) rep.int(1, k) else x$size
  at <- seq_len(k)
  shown <- c(0, value, lower, upper)
  top <- max(shown[is.finite(shown)], 0.05)
  largest <- suppressWarnings(max(value, na.rm = TRUE))
  few <- k <= 30L
  radius <- 0.8 + 2.2 * sqrt(sizes / max(sizes, 1))
  ink <- "#0072B2"
  has_bounds <- any(is.finite(lower) & is.finite(upper) & upper > lower)
  labelled <- few && !is.null(x$size)
  key <- list(legend = c(if (labelled) "conductance (area and label: group size)"
                         else "conductance (area: group size)",
                         if (has_bounds) "lower to upper bound", "largest conductance"),
              pch = c(21, if (has_bounds) NA, NA),
              lty = c(NA, if (has_bounds) 1, 2), col = c(ink, if (has_bounds) "grey30", "grey40"),
              pt.bg = c(grDevices::adjustcolor(ink, 0.5), if (has_bounds) NA, NA),
              bty = "n", cex = 0.75)
  open_panel(c(0.5, k + 0.5), top, key, main, xlab, ylab, ...)
  if (few) {
    graphics::axis(1, at = at, labels = rownames(x), las = if (max(nchar(rownames(x))) > 3L) 2 else 1)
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
# intervals.
plot.varnholt_comparison <- function(x, y, ..., main = "Groupings compared") {
  check_plotted_columns(x, c("grouping", "groups", "largest_conductance", "normalized_cut"),
                        "a comparison of compare_groupings()")
  by_count <- !anyDuplicated(x$groups)
  if (by_count) {
    shown <- order(x$groups)
    at <- x$groups[shown]
    xlab <- "number of groups"
  } else {
    shown <- seq_len(nrow(x))
    at <- shown
    xlab <- "grouping"
  }
  long_names <- !by_count && max(nchar(x$grouping)) > 3L
  below <- if (long_names) 6 else 2.5
  panel <- function(value, lower, upper, ink, pch, ylab, title, axis_below) {
    graphics::par(mar = c(below + if (axis_below) 1.5 else 0, 4.5, if (nzchar(title)) 2.5 else 1, 1))
    ends <- c(0, value, lower, upper)
    ends <- ends[is.finite(ends)]
    has_bounds <- any(is.finite(lower) & is.finite(upper) & upper > lower)
    key <- list(legend = c(ylab, "smallest", if (has_bounds) "lower to upper bound"),
                pch = c(pch, pch, if (has_bounds) NA), lty = c(1, NA, if (has_bounds) 1),
                col = ink, pt.bg = c("white", ink, if (has_bounds) NA), bty = "n", cex = 0.75)
    open_panel(range(at) + c(-0.3, 0.3) * max(1, diff(range(at)) / 10), max(ends), key, title,
               if (axis_below) xlab else "", ylab, ...)
    if (by_count) graphics::axis(1, at = at) else
      graphics::axis(1, at = at, labels = x$grouping[shown], las = if (long_names) 2 else 1)
    draw_intervals(at, lower, upper, ink)
    graphics::lines(at, value, col = ink)
    graphics::points(at, value, pch = pch, col = ink, bg = "white")
    best <- which(value == min(value, na.rm = TRUE))
    graphics::points(at[best], value[best], pch = pch, col = ink, bg = ink)
  }
  column <- function(name) if (is.null(x[[name]])) x[[sub("_(lower|upper)$", "", name)]][shown] else x[[name]][shown]
  op <- graphics::par(mfrow = c(2, 1), mgp = c(2.5, 0.7, 0), mar = graphics::par("mar"))
  on.exit(graphics::par(op))
  panel(x$largest_conductance[shown], column("largest_conductance_lower"),
        column("largest_conductance_upper"), "#0072B2", 21, "largest conductance", main, FALSE)
  panel(x$normalized_cut[shown], column("normalized_cut_lower"), column("normalized_cut_upper"),
        "#D55E00", 24, "normalized cut", "", TRUE)
  invisible(x)
}
