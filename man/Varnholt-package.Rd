\name{Varnholt-package}
\alias{Varnholt-package}
\alias{Varnholt}
\alias{conductance_computation}
\alias{maximum_of_rows}
\docType{package}
\title{Graph Conductance of Point Groupings, Bounded and Fast}
\description{
  The function most users want is \code{\link{conductance}}: the graph
  conductance of each group of a grouping of points in the Gaussian-kernel
  graph on the points, computed from the points without building the
  \eqn{n \times n}{n x n} graph, with certified bounds when a cut-off
  approximates the pairs of groups that are far apart, or with the cut-off
  chosen from a tolerance.  \code{\link{edge_sums}} returns the labelled
  \eqn{k \times k}{k x k} matrix of edge sums between the groups, from
  which the conductance is computed, with bounds on its approximations.
  Both take points and a grouping as R holds them (a label vector from
  \code{kmeans()} or \code{cutree()}, or a list of row numbers), and
  spread large calls over the workers of a \pkg{future} plan when one is
  set.  \code{\link{row_maxima}} returns named row maxima.

  Underneath, and a stable contract for existing callers, are two native
  routines called through \code{.Call}. \code{"conductance_computation"} returns the \eqn{k \times k}{k x k}
  matrix of Gaussian-kernel edge sums between every ordered pair of groups,
  from which the graph conductance of the grouping is computed;
  \code{"maximum_of_rows"} returns the row maxima of a numeric matrix.
  Results are bit-exact to the definitions below evaluated in IEEE double
  arithmetic, and bad input ends in an R error, never a crash.
}
\section{Calling}{
\preformatted{.Call("conductance_computation", group_set, points, kernel_factor, betaa,
      PACKAGE = "Varnholt")
.Call("maximum_of_rows", matrix, PACKAGE = "Varnholt")}
\describe{
  \item{group_set}{a list (coerced to one): \code{group_set[[1]]} is a double
    vector whose first entry is the cut-off scale; \code{group_set[[3]]} is
    the list of \eqn{k} groups; \code{group_set[[2]]} and
    \code{group_set[[4]]} are not read.  A group is a list whose
    \code{[[1]]} is an integer vector holding the 1-based row number of its
    representative point (first entry), and whose \code{[[2]]} is an integer
    vector of the row numbers of its members, possibly empty.  The
    representative need not be a member.}
  \item{points}{a numeric matrix, one point per row and one coordinate per
    column; integer and logical matrices are coerced to double.}
  \item{kernel_factor}{the first entry, as a double, is the factor of the
    squared distance in the edge weight.}
  \item{betaa}{the first entry, as a double, multiplies the cut-off scale.
    Any value other than 4 (NA and NaN included) prints the notice
    \code{"       betaa = <value>"} once per call; the computation goes on.}
  \item{matrix}{a numeric matrix (integer and logical are coerced).}
}
}
\details{
  The edge between points \eqn{a} and \eqn{b} weighs
  \code{1 / exp(S(a, b) * (2 * kernel_factor))}, where \eqn{S} is the squared
  Euclidean distance summed over the coordinates in order.  Entry
  \code{[i, j]} of the result (\eqn{i \ne j}{i != j}) is the sum of the
  weights of the edges between group \eqn{i} and group \eqn{j}:
  \itemize{
    \item if the representatives' distance \code{sqrt(S(rep_i, rep_j))} is
      strictly greater than \code{cutoff_scale * betaa}, the approximation
      \code{(n_i * n_j) / exp(S(rep_i, rep_j) * (2 * kernel_factor))}, with
      \eqn{n} the member counts;
    \item otherwise (a NaN distance included) the exact sum, over the
      members of group \eqn{i} in stored order and, inside that, over the
      members of group \eqn{j} in stored order, accumulated from 0.
  }
  The diagonal is exactly 0.  Entry \code{[j, i]} is summed in its own order
  and can differ from \code{[i, j]} in the last bits.

  Row maxima keep a running maximum that changes only when an entry compares
  strictly greater: a NaN (or NA) in the first column stays, a later one
  never wins, and the earliest of equal values (or of \code{-0} and
  \code{0}) is kept.  A matrix with rows but no columns gives \code{-Inf}
  for every row.
}
\value{
  \code{"conductance_computation"}: a \eqn{k \times k}{k x k} double matrix.
  \code{"maximum_of_rows"}: a plain double vector, one entry per row.
}
\section{Errors}{
  Row numbers outside \code{1..nrow(points)} (NA included), a group that is
  not a list of at least two elements, an empty representative vector, a
  group set shorter than three elements, empty scalar arguments, and a
  \code{points} or \code{matrix} without a dim attribute of at least two
  entries end in an R error naming the offending object, for example
  \code{group_set[[3]][[2]][[2]][5]: row number 0 is outside 1..4, the rows
  of 'points'}.  Every group is checked before anything is computed.
  Nothing is coerced inside \code{group_set}: row numbers that are not an
  integer vector, a cut-off scale that is not a double vector and groups
  that are not a list are errors naming the object, for example
  \code{group_set[[3]][[2]][[2]]: row numbers must be an integer vector
  (1:3, as.integer(x)), not double}.  (\code{\link{edge_sums}} converts
  whole-number doubles itself.)  A long call can be interrupted (Ctrl-C, or
  a limit set with \code{\link{setTimeLimit}}): both routines check every
  few milliseconds of work.
}
\note{
  The results are bit-exact to the definition evaluated in IEEE double with
  this machine's C library \code{exp} and \code{sqrt}; the last bits of
  \code{exp} can differ between C libraries and processors.  Multiplies and
  adds are never fused, whatever flags the compiler is given; a build with
  flags that change floating-point values (\code{-ffast-math},
  \code{-Ofast}, \code{-funsafe-math-optimizations} and their kin) stops
  at install time with a message naming the flag.
}
\seealso{
  \code{\link{conductance}}, \code{\link{edge_sums}}, \code{\link{row_maxima}}.
}
\examples{
points <- cbind(c(0, 1, 3), 0)
groups <- list(list(1L, c(1L, 2L)), list(3L, 3L))
group_set <- list(1, 0L, groups, 0L)
.Call("conductance_computation", group_set, points, 0.5, 4, PACKAGE = "Varnholt")
## [1, 2] is 1/exp(9) + 1/exp(4): the distance 3 is within the cut-off 4.
.Call("maximum_of_rows", rbind(c(NaN, 1, 2), c(1, NaN, 2)), PACKAGE = "Varnholt")
}
\keyword{package}
