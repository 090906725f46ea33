\name{compare_groupings}
\alias{compare_groupings}
\title{Conductance of Several Groupings of the Same Points, for the Price of One}
\description{
  Judges several groupings of the same points at once (the cuts of a tree
  at several \eqn{k}, several \code{kmeans()} runs): for each, the
  conductance table \code{\link{conductance}} gives and the grouping's two
  figures, largest conductance and normalized cut, from one
  \code{conductance()} call on the groupings' common refinement.
}
\usage{
compare_groupings(points, groupings, kernel_factor, ..., tolerance = NULL,
                  cutoff_scale = Inf, representatives = "nearest_to_mean",
                  missing = "error")
}
\arguments{
  \item{points, kernel_factor, missing}{as in \code{\link{conductance}}.}
  \item{groupings}{the groupings: a matrix or data frame with one column of
    labels per grouping (what \code{cutree(tree, k = 2:20)} returns), or a
    list of label vectors.  A label vector is as \code{groups} in
    \code{\link{edge_sums}}: integer, double, character, logical or factor,
    one label per row of \code{points}; the groups of a grouping come in the
    order \code{conductance()} gives them.  The groupings are named by the
    column or list names, or by their positions.  A row \code{NA} in every
    grouping is left out, as \code{conductance()} leaves out a point
    labelled \code{NA} (a factor level \code{NA} made by \code{addNA()}
    counts as \code{NA}); a row \code{NA} in some groupings only is an error.
    Each grouping must have at least two groups.  When the labels (or the
    matrix or data frame rows) and the rows of \code{points} both carry
    names, they must agree.}
  \item{...}{not used: the arguments after it are given by name, and
    anything else given (a misspelt name, a value by position) is an error
    naming it.}
  \item{tolerance, cutoff_scale}{as in \code{\link{conductance}}, applied to
    the common refinement's cells (see Details).}
  \item{representatives}{\code{"nearest_to_mean"} or \code{"first"}: the
    rule choosing each cell's representative (row numbers are given per
    group, and the groups differ between groupings).}
}
\details{
  \strong{One call for all.}  The cells of the common refinement are the
  distinct combinations of labels a row has across the groupings (for
  \code{cutree(tree, k = 2:20)}, the 20 groups of the finest cut); every
  group of every grouping is a union of cells.  \code{conductance()} is
  called once with the cells as groups, numbered in the lexicographic order
  of their labels' positions, the first grouping first.  Its table gives
  each cell's inside weight and its \code{"edge_sums"} attribute the cell x
  cell edge-sum matrix \eqn{E}.  For a grouping with groups \eqn{G, H},
  in that order:
  \itemize{
    \item \eqn{A_{GH}}{A[G, H]}: the sum over the cells \eqn{d} of \eqn{H}
      in cell order of (the sum over the cells \eqn{c} of \eqn{G} in cell
      order of \eqn{E_{cd}}{E[c, d]}), each from 0;
    \item the inside weight of \eqn{G}: (its cells' inside weights summed
      in cell order from 0) \eqn{+ A_{GG}}{+ A[G, G]}, the weight between
      its distinct cells;
    \item the cut of \eqn{G}: \eqn{A_{GH}}{A[G, H]} summed over the other
      groups \eqn{H} in group order from 0: only the entries that leave the
      group, never a total less the inside weight;
    \item \code{volume = inside + cut}; \code{rest}: the other groups'
      volumes summed in group order from 0;
      \code{conductance = cut / min(volume, rest)};
      \code{cut_ratio = cut / volume}; the normalized cut: the cut ratios
      summed in group order from 0; the largest conductance: their
      maximum.
  }
  The table's \code{"edge_sums"} attribute holds \eqn{A} with 0 on the
  diagonal, as \code{conductance()}'s does.

  \strong{Agreement with conductance().}  Every figure sums the same
  kernel weights (each weight is the same double in both calls) as
  \code{conductance()} on the grouping, in another order.  A sum of
  \eqn{N} non-negative doubles, in any order, lies within
  \eqn{(N - 1) u} of the real sum, relative (\eqn{u = 2^{-53}}, to first
  order), so a cut, an entry of \eqn{A} and a volume agree with
  \code{conductance()}'s to \eqn{2 (N - 1) u} relative, \eqn{N} the number
  of pairs of points summed (about \eqn{2 \times 10^{-8}}{2e-8} at worst for 20,000
  points, and in practice near \eqn{10^{-15}}).  An inside weight, here as
  in \code{\link{conductance}}, sums the weights of the group's pairs of
  distinct points only (its cells' inside weights and the entries between
  its cells), so it too agrees to that relative bound.  The ratios then
  add a few roundings.  The tests require agreement to \eqn{10^{-12}} relative.

  \strong{Cut-off and tolerance.}  Which pairs of cells are approximated is
  decided on the cells (by \code{cutoff_scale}, or by \code{tolerance},
  which then holds every cell's cut within \code{tolerance}; a grouping's
  cut can be a small part of its cells' cuts, so the grouping's own error is
  said by its bounds, not by the tolerance).  In tolerance mode, and
  whenever an entry was approximated, the bounds hold the real figures of
  the definition for every grouping (the figures
  \code{conductance(points, grouping, kernel_factor)} computes are within
  their rounding of those): a cut's bound is the sum of the error bounds of the
  entries it sums, an inside weight's that of the entries between the
  group's cells plus its cells' own (certified sums give inside weights
  with bounds too, \code{attr(, "inside_error_bound")} of a
  \code{\link{conductance}} table), each
  widened by the summation bound above and for the rounding of the
  arithmetic; a conductance's interval comes from the ends of its cut,
  inside weight and rest (it rises with the cut and falls with the other
  two), each moved outward, lower ends held at 0 or more.  An entry's
  \code{"error_bound"} in a table then covers the summation order too, so
  it is not 0 where nothing in it was approximated.  A bound may be loose,
  never short.

  \strong{Cost.}  The call on the cells costs about what one
  \code{conductance()} call costs (the same \eqn{n^2 / 2} pairs of points),
  plus, for \eqn{m} cells, work and memory of order \eqn{m^2} for the cell
  matrix, its bounds, and reading each grouping off it.  With thousands of
  cells (many groupings that cut the points differently), that exceeds one
  call per grouping; then \code{conductance()} is called once per grouping
  instead and its tables are returned as they are.  The rule: with
  \eqn{g} groupings of \eqn{k_1, \dots, k_g} groups, costs counted in
  exact pairs of points, the cells are used when
  \deqn{n^2 / 2 + 60 m^2 + g m^2 / 2 \le g n^2 / 2 + 60 \sum k_j^2}{n^2 / 2 + 60 m^2 + g m^2 / 2 <= g n^2 / 2 + 60 sum(k_j^2)}
  and \eqn{m \le \max(4096, k_1, \dots, k_g)}{m <= max(4096, k_1, ..., k_g)}
  (60: a pair of groups costs about 60 pairs of points in the bounds and
  the routine, measured on the development machine).  On 6,000 points
  that is about 2,200 cells for 19 groupings.  The attribute
  \code{"computed_by"} says which way was taken.  Under a \pkg{future} plan
  with several workers the work spreads as \code{conductance()}'s does.
}
\value{
  A data frame of class \code{c("varnholt_comparison", "data.frame")} with
  one row per grouping, in order: \code{grouping} (its name), \code{groups}
  (its number of groups), \code{largest_conductance} and
  \code{normalized_cut}; in tolerance mode or when any entry was
  approximated, also
  \code{largest_conductance_lower}, \code{largest_conductance_upper},
  \code{normalized_cut_lower} and \code{normalized_cut_upper}.  Attributes:
  \describe{
    \item{\code{"tables"}}{a list, named by the groupings, of the table
      \code{conductance()} gives for each grouping (class
      \code{"varnholt_conductance"});}
    \item{\code{"cells"}}{the number of cells of the common refinement;}
    \item{\code{"computed_by"}}{\code{"common refinement"} or \code{"one
      call per grouping"};}
    \item{\code{"cutoff_scale"}}{in tolerance mode, the cut-off scale each
      \code{conductance()} call chose: one for the cells' call, or one per
      grouping (named by the groupings when there are several); \code{NA}
      for a call whose entries all came from certified sums (an expansion
      or the direct sums, see \code{\link{edge_sums}}), which choose no
      cut-off, and whose table then has no \code{"cutoff_scale"}
      attribute.}
  }
  \code{plot()} draws it (see \code{\link{plot.varnholt_comparison}});
  \code{print()} prints the data frame alone.
}
\section{Errors}{
  As \code{\link{conductance}}, and a \code{groupings} that is not label
  columns, whose lengths differ from the number of rows of
  \code{points}, whose \code{NA} rows differ between groupings, or with a
  grouping of fewer than two groups: each message names \code{groupings}
  and the column.
}
\seealso{
  \code{\link{conductance}} for one grouping,
  \code{\link{plot.varnholt_comparison}} for the plots.
}
\examples{
x <- scale(as.matrix(iris[, 1:4]))
tree <- hclust(dist(x), "ward.D2")
comparison <- compare_groupings(x, cutree(tree, k = 2:10), kernel_factor = 0.5)
comparison
plot(comparison)

## Each grouping's table is the one conductance() gives:
three <- attr(comparison, "tables")[["3"]]
all.equal(three, conductance(x, cutree(tree, 3), 0.5), tolerance = 1e-12)
plot(three)

## Several k-means runs, with a cut-off and the bounds it brings:
set.seed(1)
runs <- sapply(c(2, 3, 3, 4), function(k) kmeans(x, k)$cluster)
colnames(runs) <- c("k2", "k3a", "k3b", "k4")
approx <- compare_groupings(x, runs, 0.5, cutoff_scale = 0.75)
approx
plot(approx)
}
\keyword{cluster}
