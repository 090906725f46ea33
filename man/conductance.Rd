\name{conductance}
\alias{conductance}
\title{Graph Conductance of a Grouping, with Certified Bounds}
\description{
  For points grouped into \eqn{k} groups, the graph conductance of each
  group in the Gaussian-kernel graph on the points, computed from the
  points without ever building the \eqn{n \times n}{n x n} graph: the
  weight inside each group comes from the native routine, in memory of
  order \eqn{n + k^2}.
}
\usage{
conductance(points, groups, kernel_factor, cutoff_scale = Inf, betaa = 4,
            representatives = "nearest_to_mean", missing = "error",
            tolerance = NULL)
}
\arguments{
  \item{points, groups, kernel_factor, betaa, representatives, missing}{as
    in \code{\link{edge_sums}}.  \code{groups} must be a partition: a label
    vector is one by nature; in a list of row-number vectors no row may
    appear twice (an error names the first repeated row).}
  \item{cutoff_scale}{as in \code{\link{edge_sums}}; the default \code{Inf}
    sums every pair of groups exactly.}
  \item{tolerance}{\code{NULL}, or a relative tolerance from which the
    cut-off is chosen, as in \code{\link{edge_sums}}: every group's
    \code{cut} is then guaranteed within \code{tolerance} of its exact
    value.  Leave \code{cutoff_scale} out when it is given.}
}
\details{
  The graph has the grouped points as vertices (a label of \code{NA} leaves
  a point out), no self-loops, and the edge between points \eqn{a} and
  \eqn{b} weighs \code{1 / exp(2 * kernel_factor * d(a, b)^2)};
  \code{kernel_factor = 1 / (4 * sigma^2)} gives the Gaussian
  \code{exp(-d^2 / (2 * sigma^2))}.  For group \eqn{i}:
  \describe{
    \item{\code{inside}}{the weight of the ordered pairs of distinct
      members (each edge counted twice, as the volume counts it);}
    \item{\code{cut}}{the weight leaving the group: the row sum of the
      edge-sum matrix, over its columns in order;}
    \item{\code{volume}}{\code{inside + cut}, the sum of the members'
      degrees;}
    \item{\code{conductance}}{\code{cut / min(volume, total - volume)}, the
      total volume summed over the groups in order: the standard definition
      (networkx's and graph-tool's);}
    \item{\code{cut_ratio}}{\code{cut / volume}, the other common
      normalisation; their sum over the groups is the normalized cut.}
  }

  \strong{Inside weights.}  A group's \eqn{n} members, in member order, are
  cut into \eqn{p = \min(\lceil n / 110 \rceil, 1024)}{p = min(ceiling(n /
  110), 1024)} parts of consecutive members, as equal in size as can be
  (part \eqn{a} ends at member \code{floor(a * n / p)}).  With
  \eqn{D_a} the routine's entry \code{[1, 2]} for part \eqn{a} paired with
  itself (every ordered pair of its members, each point with itself
  included, over the first copy's members in order and inside that the
  second's), \eqn{C_{ab}}{C[a, b]} the routine's entry \code{[a, b]} for the
  \eqn{p} parts, and \eqn{R_a = C_{a1} + \dots + C_{ap}}{R_a = C[a, 1] +
  ... + C[a, p]} in that order, the inside weight is
  \code{(D_1 + ... + D_p + R_1 + ... + R_p) - n}, summed from 0 in that
  order: each point's weight with itself is exactly 1 (\code{NaN} for a
  point with an \code{NA}, \code{NaN} or infinite coordinate, which then
  makes the group's inside weight \code{NaN}).  Parts of at most 110
  members let the routine compute each term of a pair of parts once for
  both of its entries, so a group costs about \eqn{n^2 / 2} exponentials,
  and at most \eqn{1024^2} cross sums are held.  Every inside sum is exact
  (no cut-off).

  \strong{Bounds.}  The edge sums carry the bounds of
  \code{edge_sums(..., bounds = TRUE)}, which hold against the exact
  entries rounding included; the inside weights are exact.  From them come
  \code{conductance_lower} and \code{conductance_upper}, which hold the
  conductance computed with \code{cutoff_scale = Inf}.  With no entry
  approximated they equal \code{conductance}.
}
\value{
  A data frame with one row per group, named by the group labels in the
  order of \code{\link{edge_sums}}, with the columns \code{size},
  \code{inside}, \code{cut}, \code{volume}, \code{conductance},
  \code{cut_ratio}, \code{conductance_lower} and \code{conductance_upper}.
  Its attributes hold the figures of the whole grouping and what they came
  from:
  \describe{
    \item{\code{"largest_conductance"}}{the largest conductance of a group,
      the grouping's conductance;}
    \item{\code{"normalized_cut"}}{the sum of \code{cut / volume} over the
      groups, in order;}
    \item{\code{"edge_sums"}}{the edge-sum matrix, with its
      \code{"approximated"} and \code{"error_bound"} attributes;}
    \item{\code{"cutoff_scale"}}{in tolerance mode, the cut-off scale
      chosen.}
  }
}
\section{Several cores and machines}{
  As for \code{\link{edge_sums}}: under a \pkg{future} plan with several
  workers the edge sums' tasks and the inside weights' calls are spread
  over them together, with \code{identical()} results.
}
\section{Errors}{
  As \code{\link{edge_sums}}, and a list of groups that is not a
  partition.
}
\seealso{
  \code{\link{edge_sums}} for the edge-sum matrix, its bounds and the
  tolerance mode.
}
\examples{
x <- scale(as.matrix(iris[, 1:4]))
table <- conductance(x, iris$Species, kernel_factor = 0.5)
table
attr(table, "largest_conductance")
attr(table, "normalized_cut")

## The same from the pairwise distances, which needs memory of order n^2
## for each group:
inside <- sapply(split(seq_len(150), iris$Species),
                 function(m) 2 * sum(exp(-as.vector(dist(x[m, ]))^2)))
all.equal(table$inside, unname(inside))

## A cut-off with bounds on what it changes:
conductance(x, iris$Species, 0.5, cutoff_scale = 0.5)[, c("conductance",
            "conductance_lower", "conductance_upper")]
}
\keyword{cluster}
