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
edge_sums(points, groups, kernel_factor, cutoff_scale, betaa = 4,
          representatives = "nearest_to_mean")
}
\arguments{
  \item{points}{a numeric (double, integer or logical) matrix, or a data frame
    whose columns are all numeric or logical (converted by
    \code{\link{as.matrix}}); one point per row, one coordinate per column.}
  \item{groups}{the grouping, in either of two forms.
    \itemize{
      \item A vector with one label per row of \code{points}: integer,
        double, character, logical or factor, as returned by
        \code{kmeans()$cluster} or \code{\link{cutree}}.  \code{NA} (or
        \code{NaN}) puts a row in no group.  The groups are the labels that
        occur: for a factor in the order of its levels (levels no row has are
        dropped), otherwise in \code{sort(unique(groups))} order (for
        character labels that is the collation order of the current locale).
        The members of a group are its rows in increasing order.
      \item A list with one vector of row numbers per group (integer, or
        double holding whole numbers), as returned by
        \code{split(seq_len(nrow(points)), labels)}.  The members are taken
        in the order given, repeats included, and a group may be empty.  The
        list's names label the groups, as they are; an unnamed list gets the
        labels \code{"1"}, \ldots, \code{"k"}.
    }}
  \item{kernel_factor}{a single number: the factor of the squared distance
    in the edge weight.}
  \item{cutoff_scale}{a single number; \code{cutoff_scale * betaa} is the
    distance between representatives beyond which a pair of groups is
    approximated.}
  \item{betaa}{a single number multiplying \code{cutoff_scale}.  With any
    value other than 4 the native routine prints the notice
    \code{"       betaa = <value>"} (\code{\%f} format) once per call; with the
    default nothing is printed.}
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

  \code{"nearest_to_mean"} computes the mean of the members' rows with
  \code{\link{colMeans}} and each member's squared distance to it as a plain
  sum of squared differences over the coordinates in order.  The member with
  the smallest distance wins; on a tie, the first in member order.  A member
  whose distance is NaN (a NaN or NA coordinate, or infinities that cancel)
  never wins unless every member's distance is NaN, and then the first
  member is taken.  The choice is exact and deterministic.

  \code{kernel_factor}, \code{cutoff_scale} and \code{betaa} must each be one
  integer or double; \code{NA} and \code{NaN} are refused (they would make
  every entry, or every cut-off test, meaningless), while \code{Inf} and
  \code{-Inf} are accepted: \code{cutoff_scale = Inf} sums every pair
  exactly.

  The result is the value of
  \code{.Call("conductance_computation", list(cutoff_scale, 0L, groups, 0L),
  points, kernel_factor, betaa, PACKAGE = "Varnholt")} for the groups the
  arguments describe, each as \code{list(representative, members)}, with
  dimnames added; see \code{\link{Varnholt-package}}.
}
\value{
  A \eqn{k \times k}{k x k} double matrix whose row and column names are the
  group labels as character: the level names of a factor,
  \code{as.character()} of other labels, the list's names (or \code{"1"},
  \ldots, \code{"k"}).  With no groups (all labels \code{NA}, or an empty
  list) it is a \eqn{0 \times 0}{0 x 0} matrix.
}
\section{Errors}{
  Every bad argument ends in an R error naming it and what was expected, for
  example \code{`groups` must have one label per row of `points` (500), not
  499}.  Nothing is converted silently: a fractional row number, a row
  number outside \code{1..nrow(points)}, an \code{NA} row number (in the list
  form of \code{groups} or in \code{representatives}), a vector of
  \code{representatives} of the wrong length, an unknown
  \code{representatives} string, a non-numeric column of a data frame, and
  a scalar argument that is not a single number are all errors.
}
\seealso{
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
## and the routine prints its notice.
edge_sums(points, list(A = 1:2, B = 3), 0.5, 1, betaa = 2,
          representatives = c(1, 3))

## Groups from kmeans() on generated points.
set.seed(1)
centres <- rbind(c(0, 0), c(2, 0), c(0, 2), c(6, 6))
x <- centres[rep(1:4, each = 50), ] + matrix(rnorm(400, sd = 0.4), ncol = 2)
fit <- kmeans(x, centers = 4, nstart = 5)
sums <- edge_sums(x, fit$cluster, kernel_factor = 0.5, cutoff_scale = 0.5)
signif(sums, 3)
## The same grouping as a list of row numbers.
identical(edge_sums(x, split(seq_len(nrow(x)), fit$cluster), 0.5, 0.5), sums)
}
\keyword{cluster}
\keyword{array}
