\name{edge_sums}
\alias{edge_sums}
\title{Gaussian-Kernel Edge Sums Between the Groups of a Grouping}
\description{
  For points grouped into \eqn{k} groups, the \eqn{k \times k}{k x k} matrix
  whose entry \code{[i, j]} is the total weight of the edges between group
  \eqn{i} and group \eqn{j}, the edge between points \eqn{a} and \eqn{b}
  weighing \code{1 / exp(S(a, b) * (2 * kernel_factor))} with \eqn{S} the
  squared Euclidean distance.  Pairs of groups whose representatives are far
  apart are approximated from the representatives and the member counts.
  The graph conductance of the grouping is computed from this matrix.
}
\usage{
edge_sums(points, groups, kernel_factor, cutoff_scale, ..., betaa = 4,
          representatives = "nearest_to_mean", missing = "error",
          bounds = FALSE, tolerance = NULL)
}
\arguments{
  \item{points}{a numeric (double, integer or logical) matrix, or a data frame
    whose columns are all numeric or logical (converted by
    \code{\link{as.matrix}}); one point per row, one coordinate per column.
    A matrix with a class (a \code{"ts"}, say) is read as the plain numbers
    it holds, shaped by its \code{dim} attribute (whatever a \code{dim()}
    method says).}
  \item{groups}{the grouping, in either of two forms.
    \itemize{
      \item A vector with one label per row of \code{points}: integer,
        double, character, logical or factor, as returned by
        \code{kmeans()$cluster} or \code{\link{cutree}}.  \code{NA} (or
        \code{NaN}) puts a row in no group.  The groups are the labels that
        occur: for a factor in the order of its levels (levels no row has are
        dropped), otherwise in \code{sort(unique(groups))} order (for
        character labels that is the collation order of the current locale).
        A group is named by its label as \code{as.character()} prints it,
        except that distinct doubles printed alike (\code{0.1 + 0.2} and
        \code{0.3}) are each named with the fewest significant digits, 15
        to 17, that read back as that value (\code{"0.30000000000000004"},
        \code{"0.3"}), so that no two groups share a name.  A factor level
        that is itself \code{NA} (from \code{addNA()}) is no group either.
        The members of a group are its rows in increasing order.  When both
        the labels and the rows of \code{points} carry names (as the labels
        from \code{\link{cutree}} do), the names must be the same in the
        same order, or it is an error: a reordered label vector would
        otherwise be read by position.  Names on one side only are ignored.
      \item A list with one vector of row numbers per group (integer, or
        double holding whole numbers), as returned by
        \code{split(seq_len(nrow(points)), labels)}.  The members are taken
        in the order given, repeats included, and a group may be empty.  The
        list's names label the groups, as they are; an unnamed list gets the
        labels \code{"1"}, \ldots, \code{"k"}.  A pairlist is read as a
        list.
    }}
  \item{kernel_factor}{a finite number, 0 or more: the factor of the squared
    distance in the edge weight \code{1 / exp(2 * kernel_factor * d^2)}.
    \code{kernel_factor = 1 / (4 * sigma^2)} gives the Gaussian
    \code{exp(-d^2 / (2 * sigma^2))}.}
  \item{cutoff_scale}{a number, 0 or more; \code{cutoff_scale * betaa} is
    the distance between representatives beyond which a pair of groups is
    approximated.  \code{Inf} sums every pair exactly.}
  \item{...}{must be empty: the arguments after \code{cutoff_scale} are
    given by name.  A value given by position, or a name that is no
    argument's, is an error naming it.}
  \item{betaa}{a number, 0 or more, multiplying \code{cutoff_scale}.  Any
    value other than 4 is told by a \code{\link{message}} (so
    \code{\link{suppressMessages}} silences it); nothing is printed.}
  \item{representatives}{how each group's representative point is chosen:
    \describe{
      \item{\code{"nearest_to_mean"}}{the member nearest the mean of the
        group's members (see Details);}
      \item{\code{"first"}}{the group's first member;}
      \item{a vector of row numbers}{(integer, or whole doubles) one per
        group, in the order of the groups; a representative need not be a
        member.  Names are ignored.}
    }
    An empty group (possible only in the list form of \code{groups}) has no
    member to choose, so it needs the vector form.}
  \item{missing}{what an \code{NA}, \code{NaN} or infinite coordinate
    does, in a row that a group or a representative uses:
    \describe{
      \item{\code{"error"}}{(the default) an error naming the first such row
        and its first such column;}
      \item{\code{"propagate"}}{the sums are computed as defined, so every
        exact entry that the row enters is \code{NA} or \code{NaN} (an
        infinite coordinate weighs 0 against a finite one, and \code{NaN}
        against another infinity in the same coordinate), while an
        approximated entry uses the representatives only.  The default
        representatives are chosen from the members without a missing
        coordinate (see Details), so a missing value never moves a
        representative to some other member by accident.}
    }
    Rows that no group and no representative uses may hold anything.}
  \item{bounds}{\code{TRUE} to add the attributes \code{"approximated"} and
    \code{"error_bound"} (see Value).  They cost a few operations per pair
    of groups, which on many small groups is more than the sums.}
  \item{tolerance}{\code{NULL}, or a relative tolerance, 0 or more, in
    place of \code{cutoff_scale}: the cut-off is then chosen (see
    Details), and the bounds' attributes are added.  \code{betaa} must be
    4.}
}
\details{
  For a pair of groups \eqn{i \ne j}{i != j} with representatives
  \code{rep_i}, \code{rep_j} and member counts \code{n_i}, \code{n_j}:
  \itemize{
    \item if \code{sqrt(S(rep_i, rep_j)) > cutoff_scale * betaa} (strictly),
      entry \code{[i, j]} is the approximation
      \code{n_i * n_j / exp(S(rep_i, rep_j) * (2 * kernel_factor))};
    \item otherwise, and also when that distance is NaN, it is the exact sum
      of \code{1 / exp(S(a, b) * (2 * kernel_factor))} over the members
      \eqn{a} of group \eqn{i} in order and, inside that, the members
      \eqn{b} of group \eqn{j} in order, accumulated from 0 in double.
  }
  \eqn{S} is summed over the coordinates in order.  The diagonal is exactly
  0.  Entry \code{[j, i]} is summed in its own order, so in the exact case it
  can differ from \code{[i, j]} in the last bits.

  \code{"nearest_to_mean"} takes the mean of the group's members that have
  no \code{NA} or \code{NaN} coordinate: each coordinate summed over them in
  member order in double, then divided by their count.  Each member's
  squared distance to the mean is a plain sum of squared differences over
  the coordinates in order.  The member with the smallest distance wins; on
  a tie, the first in member order.  A member whose distance is NaN (a
  missing coordinate, or infinities that cancel) never wins unless every
  member's distance is NaN (a group whose members all miss a coordinate),
  and then the first member is taken.  The choice is exact and
  deterministic.

  \strong{Bounds.}  Group \eqn{i}'s radius \eqn{r_i}, the largest distance
  from its representative to a member, puts every member pair of groups
  \eqn{i} and \eqn{j} between \code{max(0, d - r_i - r_j)} and
  \code{d + r_i + r_j} apart, \eqn{d} the representatives' distance.  The
  weight falls with the distance, so the entry lies between
  \code{n_i * n_j * w(d + r_i + r_j)} and
  \code{n_i * n_j * w(max(0, d - r_i - r_j))}.  Where it costs at most
  5 milliseconds or 3\% of the exact sums, that interval is narrowed by
  each member's own distance to the other group's representative, and by
  boxes about the members (up to 32 a group, cut along its two widest
  coordinates, each box's coordinate ranges bounding the distance of every
  pair it holds).  The distances are
  computed with a power-of-two scale (so that coordinates near
  \code{1e154} do not overflow their squares) and widened as distances,
  by their own rounding (never relative to a difference such as
  \code{d - r_i - r_j}, which would cancel); the squared distances, the
  exponentials, subnormal and underflowing terms and the
  \code{n_i * n_j} additions are widened as the routine rounds them, so
  that the interval holds both the real-number sum of the definition and
  the package's own exact sum.  An approximated entry's bound is its
  distance to the farther end.  An entry summed exactly has as its bound
  its own distance from the real sum: each of its \code{n_i * n_j} terms
  is within a factor \code{exp(760 * (m + 4) * u)} of the real weight
  (\eqn{m} coordinates, \code{u = 2^-53}, the exponent's rounding), and
  its additions put at most \code{n_i * n_j * u} more, relative, with
  \code{2^-1000} a term for subnormal weights (and, where a squared
  distance overflows or \code{2 * kernel_factor} does, the most weight such
  a term can have, which a tiny kernel factor leaves near 1).  Where its exact entry
  may be \code{NaN} (a member missing a coordinate) the bound is
  \code{NaN}; so are the interval and the bound where members of both
  groups sit at the same infinity in one coordinate (possible under
  \code{missing = "propagate"}): \code{Inf - Inf} gives their distance no
  value, and the entry, which the exact call gives as \code{NaN}, has none
  either.  (An infinity against a finite coordinate or against the opposite
  infinity is an infinite distance, of weight 0 for a kernel factor above 0;
  the bounds hold it, and at a kernel factor of 0, where the exact call
  gives \code{0 * Inf}, they hold any weight from 0 to 1.)
  Two cases go the other way, the exact call giving \code{NaN} where every
  weight has a value: with \code{kernel_factor = 0} a squared distance
  that overflows makes \code{0 * Inf} in the exact sum, though the weight
  is 1, and with \code{2 * kernel_factor} past the largest double a pair of
  coincident points makes \code{Inf * 0}, though its weight is 1.  There
  the exact entry is \code{NaN} while the interval holds the entry's real
  value, and so does the bound around a finite approximation (the
  approximation, and its bound, are \code{NaN} where the representatives'
  own product is \code{0 * Inf} or \code{Inf * 0}).
  The bounds are conservative: where groups are wide compared with
  their distance, they can be many orders of magnitude larger than the
  error itself.

  \strong{Tolerance.}  With \code{tolerance = t}, one cut-off distance for
  all pairs (the routine's own rule) is chosen among the representatives'
  distances (a cut-off only matters there) and 0: the smallest one such that,
  for every group, the error bounds of its approximated entries add up to
  no more than \code{t} times a lower bound of its real \code{cut},
  less what the entries it sums exactly may round.  That
  lower bound takes, entry by entry, the larger of the radius bound above
  and the bound from Jensen's inequality (the weight is convex in the
  squared distance, so an entry is at least \code{n_i * n_j} times the
  weight at the members' mean squared distance, which is exactly
  \code{|c_i - c_j|^2 + q_i + q_j} for the groups' means \eqn{c} and mean
  squared spreads \eqn{q}, bounded with their rounding).  So every group's
  cut is guaranteed within \code{t} (relative) of its real value,
  rounding included.  A tolerance below the exact sums' own rounding
  (about \code{(n_i * n_j + 760 * (m + 4)) * u} at the group's largest
  pair) cannot be certified for that group: its pairs all stay exact, as
  with \code{t = 0}, and the bounds say how near its cut is.  A group whose cut may
  be 0 (both lower bounds underflow) has no room for error: its pairs all
  stay exact, which raises the cut-off for every group; so does a group
  whose bounds are \code{NaN} (a member missing a coordinate, under
  \code{missing = "propagate"}): \code{NaN} never fits a budget.  The chosen
  \code{cutoff_scale} is in \code{attr(, "cutoff_scale")}.  With hundreds
  of groups of a few points each, these bounds would cost more than the
  exact sums they could save: such a call sums every pair (the exact call's
  result, every bound its rounding) and reports a \code{cutoff_scale} of
  \code{Inf}.

  With a few thousand points or more, the tolerance mode may instead
  compute every entry by a method whose error it certifies against the
  real sums: an expansion of the kernel about a grid of boxes (one to
  three coordinates), or every pair summed once with an exponential of
  bounded relative error (about 1.4e-11), whichever is cheaper and certifies
  \code{t}.  The same guarantees hold, each entry's bound (its rounding
  included) is in \code{attr(, "error_bound")}, and
  \code{attr(, "cutoff_scale")} is then absent.  Such entries are not the
  exact call's bits; their own rounding is often far below the exact
  call's, whose \eqn{n_i n_j} additions are what limits it at a million
  points.  A call gives the same bits
  every time, under any plan.

  \code{kernel_factor}, \code{cutoff_scale} and \code{betaa} must each be one
  integer or double, not \code{NA} or \code{NaN} and not negative: a
  negative kernel factor makes far points weigh more than near ones, and a
  negative cut-off approximates every pair.  (The \code{.Call} routine
  evaluates such values as written.)

  The result is the value of
  \code{.Call("conductance_computation", list(cutoff_scale, 0L, groups, 0L),
  points, kernel_factor, betaa, PACKAGE = "Varnholt")} for the groups the
  arguments describe, each as \code{list(representative, members)}, with
  dimnames added; see \code{\link{Varnholt-package}}.  The routine is handed
  the cut-off as \code{(cutoff_scale * betaa) / 4} with \code{betaa = 4},
  which gives it the same cut-off distance to the bit (so it prints no
  notice); a cut-off whose quarter would be subnormal goes as given, with
  the routine's notice swallowed.
}
\value{
  A \eqn{k \times k}{k x k} double matrix whose row and column names are the
  group labels as character: the level names of a factor,
  \code{as.character()} of other labels, the list's names (or \code{"1"},
  \ldots, \code{"k"}).  With no groups (all labels \code{NA}, or an empty
  list) it is a \eqn{0 \times 0}{0 x 0} matrix.  With \code{bounds = TRUE}
  or a \code{tolerance} it carries
  \describe{
    \item{\code{attr(, "approximated")}}{a logical \eqn{k \times k}{k x k}
      matrix: which entries took the approximation;}
    \item{\code{attr(, "error_bound")}}{a \eqn{k \times k}{k x k} matrix:
      a bound on the distance of each entry from its real value (the
      definition evaluated in real numbers); for an entry summed exactly,
      its rounding; 0 on the diagonal;}
    \item{\code{attr(, "cutoff_scale")}}{in tolerance mode, the cut-off
      scale chosen (the cut-off distance is 4 times it).}
  }
}
\section{Several cores and machines}{
  Under a \pkg{future} plan with more than one worker
  (\code{future::plan(future::multisession)} for this machine's cores,
  \code{future::plan(future::cluster, workers = c("node1", "node2"))} for
  other machines, which need Varnholt installed), work worth splitting is
  spread over the workers, one \pkg{future} a chunk of tasks: the groups in blocks laid
  on the lines of a projective plane (every two blocks meet in one task),
  balanced by each pair's estimated cost, each task sent only the rows it
  reads.  An entry depends only on its two groups, so the result is
  \code{identical()} whatever the plan.  Small work is one routine call;
  under the default sequential plan, work estimated at 2 s or more
  (\code{options(Varnholt.progress_min_seconds = s)}) runs in steps in this
  process, each a subset of the groups, with the same bits.  Progress is
  signalled through \pkg{progressr}, in steps weighed by their estimated
  work, on every plan (\code{progressr::handlers(global = TRUE)} shows it);
  in an interactive session a call estimated over a minute says once a
  session how to see it (\code{options(Varnholt.hint = FALSE)} keeps it
  quiet).  \code{options(Varnholt.split_min_seconds = s)} sets the estimated
  time, 0.25 s by default, below which nothing is split.  The two
  packages are suggested, not required.
}
\section{Errors}{
  Every bad argument ends in an R error naming it and what was expected, for
  example \code{`groups` must have one label per row of `points` (500), not
  499}.  Nothing is converted silently: a fractional row number, a row
  number outside \code{1..nrow(points)}, an \code{NA} row number (in the list
  form of \code{groups} or in \code{representatives}), a vector of
  \code{representatives} of the wrong length, an unknown
  \code{representatives} string, a non-numeric column of a data frame, a
  scalar argument that is not a single number, labels named otherwise than
  the rows of \code{points}, a missing coordinate (unless
  \code{missing = "propagate"}), and a matrix whose \code{dim} attribute
  does not match its length (as a damaged file can give) are all errors.
  A clustering result in place of labels is refused with a pointer to
  them: \code{kmeans(x, k)$cluster}, \code{cutree(hclust(d), k)}.
}
\seealso{
  \code{\link{conductance}} for the conductance of each group;
  \code{\link{row_maxima}}; \code{\link{Varnholt-package}} for the
  \code{.Call} routine underneath; \code{\link{kmeans}}, \code{\link{cutree}}
  and \code{\link{split}} for groupings.
}
\examples{
## The worked example: A = rows 1 and 2, B = row 3.
points <- cbind(c(0, 1, 3), 0)
m <- edge_sums(points, c("A", "A", "B"), kernel_factor = 0.5,
               cutoff_scale = 1, representatives = "first")
m
## The representatives are 3 apart, within the cut-off 1 * 4: exact.
identical(m["A", "B"], 1 / exp(9) + 1 / exp(4))
## betaa = 2 lowers the cut-off to 2 < 3: the approximation 2 / exp(9),
## with a message saying so.
edge_sums(points, list(A = 1:2, B = 3), 0.5, 1, betaa = 2,
          representatives = c(1, 3))

## A missing coordinate is an error unless propagated.
holey <- rbind(points, c(NA, 1))
try(edge_sums(holey, c("A", "A", "B", "B"), 0.5, 1))
edge_sums(holey, c("A", "A", "B", "B"), 0.5, 1, missing = "propagate")

## Groups from kmeans() on generated points.
set.seed(1)
centres <- rbind(c(0, 0), c(2, 0), c(0, 2), c(6, 6))
x <- centres[rep(1:4, each = 50), ] + matrix(rnorm(400, sd = 0.4), ncol = 2)
fit <- kmeans(x, centers = 4, nstart = 5)
sums <- edge_sums(x, fit$cluster, kernel_factor = 0.5, cutoff_scale = 0.5)
signif(sums, 3)
## The same grouping as a list of row numbers.
identical(edge_sums(x, split(seq_len(nrow(x)), fit$cluster), 0.5, 0.5), sums)

## Which entries were approximated, and how far each can be from exact.
b <- edge_sums(x, fit$cluster, 0.5, 0.5, bounds = TRUE)
attr(b, "approximated")
signif(attr(b, "error_bound"), 2)
## A cut-off chosen so that every row sum is within 1e-6 of exact.
tol <- edge_sums(x, fit$cluster, 0.5, tolerance = 1e-6)
attr(tol, "cutoff_scale")
}
\keyword{cluster}
\keyword{array}
