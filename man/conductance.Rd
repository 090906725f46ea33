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
conductance(points, groups, kernel_factor, ..., cutoff_scale = Inf,
            betaa = 4, representatives = "nearest_to_mean",
            missing = "error", tolerance = NULL)
}
\arguments{
  \item{points, groups, kernel_factor, betaa, representatives, missing}{as
    in \code{\link{edge_sums}}.  \code{groups} must be a partition: a label
    vector is one by nature; in a list of row-number vectors no row may
    appear twice (an error names the first repeated row), and its names,
    which name the table's rows, must be distinct and not \code{NA}.  It
    must hold two groups or more: a lone group has no rest to weigh
    against, and is an error naming \code{groups}.}
  \item{...}{must be empty: the arguments after \code{kernel_factor} are
    given by name, so that \code{conductance(x, g, 0.5, 1e-6)} is an error
    rather than a cut-off of \code{1e-6}.}
  \item{cutoff_scale}{as in \code{\link{edge_sums}}; the default \code{Inf}
    sums every pair of groups exactly.}
  \item{tolerance}{\code{NULL}, or a relative tolerance from which the
    cut-off is chosen, as in \code{\link{edge_sums}}: every group's
    \code{cut} is then guaranteed within \code{tolerance} of its real
    value.  Leave \code{cutoff_scale} out when it is given.}
}
\details{
  The graph has the grouped points as vertices (a label of \code{NA} leaves
  a point out), no self-loops, and the edge between points \eqn{a} and
  \eqn{b} weighs \code{1 / exp(2 * kernel_factor * d(a, b)^2)};
  \code{kernel_factor = 1 / (4 * sigma^2)} gives the Gaussian
  \code{exp(-d^2 / (2 * sigma^2))}.

  Choosing the kernel: \code{sigma} sets the distance at which points
  still count as neighbours.  A \code{sigma} as wide as the groups
  joins them all and every conductance is large; one narrower than the
  gaps between points splits every group.  A width of a few nearest
  neighbours follows the data's shape: \code{\link{choose_k}} takes, when
  no kernel is given, \code{sigma} as the median distance from a point to
  its 5th nearest other point (over up to 1000 points), and says so in its
  result.  Compare groupings only at one kernel, and on scaled
  coordinates when their units differ.

  For group \eqn{i}:
  \describe{
    \item{\code{inside}}{the weight of the ordered pairs of distinct
      members (each edge counted twice, as the volume counts it);}
    \item{\code{cut}}{the weight leaving the group: the row sum of the
      edge-sum matrix, over its columns in order;}
    \item{\code{volume}}{\code{inside + cut}, the sum of the members'
      degrees;}
    \item{\code{conductance}}{\code{min(1, cut / min(volume, rest))}, where
      \code{rest} is the sum, in group order, of the other groups' volumes
      (never the total less the group's own, which would cancel when a
      group is small beside the rest): the standard definition (networkx's
      and graph-tool's).  A group's cut is part of every other group's
      volume, so the ratio is at most 1 but for rounding, which the
      \code{min(1, )} takes away.  A group of volume 0 (every weight
      underflowing to 0) has conductance \code{NaN};}
    \item{\code{cut_ratio}}{\code{cut / volume}, the other common
      normalisation; their sum over the groups is the normalized cut.}
  }

  \strong{Inside weights.}  They are sums of the pairs of distinct
  members only: a point is never paired with itself, so nothing is taken
  away afterwards.  A group's \eqn{n} members, in member order, are cut into
  \eqn{p = \min(\lceil n / 110 \rceil, 1024)}{p = min(ceiling(n / 110),
  1024)} parts of consecutive members, as equal in size as can be (part
  \eqn{a} ends at member \code{floor(a * n / p)}).  With \eqn{P_a} the
  routine's matrix over the members of part \eqn{a} as one-member groups
  (entry \code{[r, c]} the weight of the pair, 0 on the diagonal) and
  \eqn{C} the routine's matrix over the \eqn{p} parts, the inside weight is
  summed from 0 in this order: for each part \eqn{a = 1, \dots, p}, its rows
  in order, each row summed over its columns in order (\code{P_a[r, 1] +
  ... + P_a[r, m]}); then the rows of \eqn{C} in order, each summed
  likewise.  Parts of at most 110 members let the routine compute each term
  of a pair of parts once for both of its entries, so a group costs about
  \eqn{n^2 / 2} exponentials, and at most \eqn{1024^2} cross sums are held.
  Every inside sum is exact (no cut-off).  A member with an infinite
  coordinate (allowed with \code{missing = "propagate"}) weighs 0 against
  finite points, and \code{NaN} against another member infinite in the
  same coordinate, as IEEE arithmetic has it.

  \strong{Bounds.}  The edge sums carry the bounds of
  \code{edge_sums(..., bounds = TRUE)}: each entry has an interval that
  holds its real value, rounding included (for an entry summed exactly,
  its rounding; an approximated entry's interval holds the exact call's
  entry too), and each inside weight likewise.  The table's sums above
  are the same steps run on the lower and upper ends instead (each step,
  an addition of non-negative numbers, a division, a minimum, is
  monotone), each step's rounding moved outward:
  \code{conductance_lower} and \code{conductance_upper} hold the real
  conductance of the definition, which never exceeds 1.  With no entry
  approximated they are a few units of rounding either side of
  \code{conductance}.  Where an
  approximated entry has no value (members of both groups at the same
  infinity, see \code{\link{edge_sums}}) its ends are \code{NaN}, and so
  are the intervals they reach.  Where the exact call gives \code{NaN} for
  weights that have a value (\code{kernel_factor = 0} with squared
  distances that overflow, or \code{2 * kernel_factor} past the largest
  double with coincident points), an approximated entry's interval holds
  that value: two groups of two members whose every weight is 1 get an
  entry interval holding 4 and, with inside weights of 2, conductance
  intervals holding 2/3, while the exact call's cut and conductance are
  \code{NaN}.

  \strong{Weights that underflow.}  A weight below \code{exp(-709.78)} is 0
  in double, so a group whose pairs all have exponents past that has a cut
  and volume of 0 (or a few subnormal digits) and a conductance of
  \code{NaN}, though its real conductance is a number.  Where a group's
  cut is at most \code{1e-250} and its conductance is \code{NaN} or its
  interval wide, its conductance is worked out again from sums scaled by
  the group's largest weight (each weight \code{exp(-(e - s))}, \eqn{s}
  the least exponent of its pairs), every exponent's, exponential's and
  addition's rounding bounded, and the rest taken in logarithms.  In
  tolerance mode its \code{conductance} and \code{cut_ratio} are then the
  real figures (to about \code{1e-12}, or 0 where the real conductance is
  below the smallest double), and in either mode its interval holds the
  real conductance; its \code{inside}, \code{cut} and \code{volume} stay
  the exact sums.  This costs the group's members' pairs with every grouped
  point, done where they number at most four million in all.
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
      chosen; absent where certified sums (an expansion or the direct sums,
      see \code{\link{edge_sums}}) gave every entry, which choose no
      cut-off;}
    \item{\code{"inside_error_bound"}}{a bound on each inside weight's
      distance from its real value: where they are summed exactly, their
      rounding.}
  }
}
\section{Several cores and machines}{
  As for \code{\link{edge_sums}}: under a \pkg{future} plan with several
  workers the edge sums' tasks and the inside weights' calls are spread
  over them together, with \code{identical()} results.
}
\section{Errors}{
  As \code{\link{edge_sums}}, a list of groups that is not a partition or
  whose names repeat or are \code{NA}, and fewer than two groups.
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
