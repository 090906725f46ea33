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

# The bounds as vertical intervals, drawn only where they have a width.
draw_intervals <- function(x, lower, upper, col) {
  wide <- is.finite(lower) & is.finite(upper) & upper > lower
  if (any(wide)) {
    graphics::arrows(x[wide], lower[wide], x[wide], upper[wide], angle = 90, code = 3,
                     length = 0.04, col = col)
  }
  any(wide)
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
  graphics::plot(at, value, type = "n", xlim = c(0.5, k + 0.5), ylim = c(0, top * 1.12),
                 xaxt = "n", xlab = xlab, ylab = ylab, main = main, ...)
  if (few) {
    graphics::axis(1, at = at, labels = rownames(x), las = if (max(nchar(rownames(x))) > 3L) 2 else 1)
  } else {
    graphics::axis(1)
  }
  if (is.finite(largest)) graphics::abline(h = largest, lty = 2, col = "grey40")
  ink <- "#0072B2"
  has_bounds <- draw_intervals(at, lower, upper, "grey30")
  graphics::points(at, value, pch = 21, bg = grDevices::adjustcolor(ink, 0.5), col = ink, cex = radius)
  if (few && !is.null(x$size)) {
    graphics::text(at, value, labels = sizes, pos = 4, offset = 0.9, cex = 0.7, col = "grey20")
  }
  key <- c(if (few && !is.null(x$size)) "conductance (area and label: group size)"
           else "conductance (area: group size)",
           if (has_bounds) "lower to upper bound", "largest conductance")
  graphics::legend("topleft", key, pch = c(21, if (has_bounds) NA, NA),
                   lty = c(NA, if (has_bounds) 1, 2), col = c(ink, if (has_bounds) "grey30", "grey40"),
                   pt.bg = c(grDevices::adjustcolor(ink, 0.5), if (has_bounds) NA, NA),
                   bty = "n", cex = 0.8, horiz = FALSE)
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
  panel <- function(value, lower, upper, ink, pch, ylab, title, axis_below) {
    ends <- c(0, value, lower, upper)
    ends <- ends[is.finite(ends)]
    graphics::plot(at, value, type = "n", ylim = c(0, max(ends, 0.05) * 1.1), xaxt = "n",
                   xlab = if (axis_below) xlab else "", ylab = ylab, main = title, ...)
    if (by_count) graphics::axis(1, at = at) else
      graphics::axis(1, at = at, labels = x$grouping[shown], las = if (max(nchar(x$grouping)) > 3L) 2 else 1)
    has_bounds <- draw_intervals(at, lower, upper, ink)
    graphics::lines(at, value, col = ink)
    graphics::points(at, value, pch = pch, col = ink, bg = "white")
    best <- which(value == min(value, na.rm = TRUE))
    graphics::points(at[best], value[best], pch = pch, col = ink, bg = ink)
    graphics::legend("topleft", c(ylab, "smallest", if (has_bounds) "lower to upper bound"),
                     pch = c(pch, pch, if (has_bounds) NA), lty = c(1, NA, if (has_bounds) 1),
                     col = ink, pt.bg = c("white", ink, if (has_bounds) NA), bty = "n", cex = 0.8)
  }
  column <- function(name) if (is.null(x[[name]])) x[[sub("_(lower|upper)$", "", name)]][shown] else x[[name]][shown]
  op <- graphics::par(mfrow = c(2, 1), mar = c(if (by_count) 4 else 6, 4.5, 2.5, 1), oma = c(0, 0, 0, 0))
  on.exit(graphics::par(op))
  panel(x$largest_conductance[shown], column("largest_conductance_lower"),
        column("largest_conductance_upper"), "#0072B2", 21, "largest conductance", main, TRUE)
  panel(x$normalized_cut[shown], column("normalized_cut_lower"), column("normalized_cut_upper"),
        "#D55E00", 24, "normalized cut", "", TRUE)
  invisible(x)
}
