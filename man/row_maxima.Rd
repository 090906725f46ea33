\name{row_maxima}
\alias{row_maxima}
\title{Row Maxima of a Numeric Matrix}
\description{
  The largest entry of each row of a numeric matrix, with a fixed rule for
  NaN, NA and signed zeros.
}
\usage{
row_maxima(x)
}
\arguments{
  \item{x}{a numeric (double, integer or logical) matrix, or a data frame
    whose columns are all numeric or logical (converted by
    \code{\link{as.matrix}}).  A classed matrix is read as the plain
    numbers it holds, shaped by its \code{dim} attribute.}
}
\details{
  Each row keeps a running maximum, starting from its first entry, that
  changes only when a later entry compares strictly greater.  So a NaN or NA
  in the first column stays the result, a NaN or NA in a later column never
  wins, and of equal values (\code{-0} and \code{0} included) the earliest is
  kept.  Unlike \code{apply(x, 1, max)}, an NA or NaN after the first column
  is passed over.  Every row of a matrix with no columns gives \code{-Inf}.
  Integer and logical entries are compared as doubles.
}
\value{
  A double vector with one entry per row, the value of
  \code{.Call("maximum_of_rows", x, PACKAGE = "Varnholt")}, named as
  \code{\link{rowSums}} names its result: by \code{rownames(x)}, and
  without names when \code{x} has none.  For a data frame the names are the
  row names of \code{as.matrix(x)}, so a data frame with automatic row names
  (\code{1, 2, \ldots}) gives an unnamed result, as \code{rowSums()} does.
}
\section{Errors}{
  Anything other than a numeric, integer or logical matrix or a data frame
  of such columns (a vector, a character matrix, a list, an array of three
  dimensions), and a matrix whose \code{dim} attribute does not match its
  length (as a damaged file can give), ends in an R error naming \code{x}.
}
\seealso{
  \code{\link{edge_sums}}; \code{\link{Varnholt-package}} for the
  \code{.Call} routine underneath; \code{\link{rowSums}}, \code{\link{max}}.
}
\examples{
x <- rbind(a = c(NaN, 1, 2), b = c(1, NaN, 2), c = c(-0, 0, -1))
row_maxima(x)
1 / row_maxima(x)["c"]   # -Inf: the earlier -0 is kept
row_maxima(data.frame(u = 1:3, v = c(3L, NA, 0L), row.names = c("p", "q", "r")))
row_maxima(matrix(0, 2, 0))
}
\keyword{array}
