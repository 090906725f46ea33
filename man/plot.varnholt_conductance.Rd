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
\method{plot}{varnholt_comparison}(x, y, ..., main = "Groupings compared")
\method{print}{varnholt_conductance}(x, ...)
\method{print}{varnholt_comparison}(x, ...)
}
\arguments{
  \item{x}{a table returned by \code{\link{conductance}} (class
    \code{"varnholt_conductance"}), or a comparison returned by
    \code{\link{compare_groupings}} (class \code{"varnholt_comparison"}).
    A subset of the columns plots as long as the plotted ones are there.}
  \item{y}{not used.}
  \item{...}{further graphical parameters, passed to \code{plot()} of each
    panel; for \code{print()}, passed to the data frame's print method.}
  \item{main, xlab, ylab}{titles.}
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
  groupings' names in order.  The smallest value of each is filled; the
  bounds, when the comparison has them, are drawn as intervals.  Each
  panel has its legend.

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
