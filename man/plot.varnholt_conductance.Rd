\name{plot.varnholt_conductance}
\alias{plot.varnholt_conductance}
\alias{plot.varnholt_comparison}
\alias{print.varnholt_conductance}
\alias{print.varnholt_comparison}
\title{Plot and Print a Conductance Table or a Comparison of Groupings}
\description{
  Base-graphics plots of the results of \code{\link{conductance}} and
  \code{\link{compare_groupings}}, and their printing.
}
\usage{
\method{plot}{varnholt_conductance}(x, y, ..., main = "Conductance of each group",
     xlab = "group", ylab = "conductance")
\method{plot}{varnholt_comparison}(x, y, ...,
     which = c("largest_conductance", "normalized_cut"),
     main = "Groupings compared", xlab = NULL, ylab = NULL)
\method{print}{varnholt_conductance}(x, ...)
\method{print}{varnholt_comparison}(x, ...)
}
\arguments{
  \item{x}{a table returned by \code{\link{conductance}} (class
    \code{"varnholt_conductance"}), or a comparison returned by
    \code{\link{compare_groupings}} (class \code{"varnholt_comparison"}).
    A subset of the columns plots as long as the plotted ones are there.}
  \item{y}{not used.}
  \item{...}{named: \code{xlim}, \code{ylim} (taken as given, the legend
    inside it), \code{log = "y"} (any other \code{log} is refused by
    name), \code{col} (the ink: for a comparison one colour per panel), and
    graphical parameters for \code{plot.window()} of each panel; for
    \code{print()}, passed to the data frame's print method.}
  \item{which}{the comparison's panels to draw, one or both of
    \code{"largest_conductance"} and \code{"normalized_cut"}.}
  \item{main, xlab, ylab}{titles; for a comparison \code{ylab} may hold one
    per panel, and \code{NULL} gives the defaults.}
}
\details{
  The table's plot shows each group's conductance at its position (the
  axis labelled by the group labels when there are at most 30 groups), as
  a circle whose area grows with the group's size, the size written beside
  it (at most 30 groups); the interval from \code{conductance_lower} to
  \code{conductance_upper} where the two differ; and the largest
  conductance, the grouping's, as a dashed line.  A legend says which is
  which.

  The comparison's plot has two panels: the largest conductance of each
  grouping (top) and its normalized cut (bottom), against the number of
  groups when every grouping has a different number, else against the
  groupings' names in order.  When the numbers of groups are
  consecutive, the grouping just before the largest rise of the largest
  conductance is filled: the k past which the next group splits worst
  (\code{\link{choose_k}} judges that rise against reference sets).  The
  bounds, when the comparison has them, are drawn as intervals.  Each
  panel has its legend.  On a device of one figure the two panels share
  it, one above the other; on a device the user has laid out in several
  (\code{par(mfrow = )}, \code{layout()}) they take its next figures, and
  the layout stays.  Long group or grouping names stand perpendicular to
  the axis in a margin made wide enough for them, under the lowest panel
  only.

  \code{print()} prints the data frame alone: the attributes (the edge
  sums, the tables) are left out, as they are for any data frame.
}
\value{
  \code{x}, invisibly.
}
\seealso{
  \code{\link{conductance}}, \code{\link{compare_groupings}}.
}
\examples{
x <- scale(as.matrix(iris[, 1:4]))
table <- conductance(x, kmeans(x, 5, nstart = 5)$cluster, 0.5, cutoff_scale = 0.75)
table
plot(table)

comparison <- compare_groupings(x, cutree(hclust(dist(x), "ward.D2"), k = 2:8), 0.5)
plot(comparison)
}
\keyword{hplot}
