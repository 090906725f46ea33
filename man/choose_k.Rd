\name{choose_k}
\alias{choose_k}
\alias{print.varnholt_choice}
\alias{plot.varnholt_choice}
\title{Choose the Number of Groups against Reference Sets}
\description{
  Judges the groupings of the points into k groups, for each k of a range,
  by their largest conductance against reference sets: points drawn
  uniformly over the data's box, without groups, clustered the same way.
  The chosen k is one whose grouping is better separated than the
  references' and whose next group would cut a real group in two.
}
\usage{
choose_k(points, cluster, k = 2:10, kernel_factor, ..., references = 20,
         reference_box = "principal_components", rule = "rise", tolerance = NULL)
\method{print}{varnholt_choice}(x, ...)
\method{plot}{varnholt_choice}(x, y, ..., main = "Choosing k",
     xlab = "number of groups k", ylab = "largest conductance")
}
\arguments{
  \item{points}{a numeric matrix or data frame, one point per row, every
    coordinate finite.}
  \item{cluster}{a function \code{(points, k)} returning one label per
    point or a list whose \code{$cluster} holds them (what
    \code{\link[stats]{kmeans}} and \code{cluster::pam} return, as
    \code{cluster::clusGap}'s \code{FUNcluster}), or an
    \code{\link[stats]{hclust}} tree of \code{points}, whose cuts are
    judged, and whose references are clustered by \code{hclust()} with the
    tree's method on their \code{dist()}.}
  \item{k}{consecutive whole numbers from 2 up. Each k is judged with its
    rise to k + 1, so \code{max(k) + 1} groups are made too.}
  \item{kernel_factor}{the kernel of \code{\link{conductance}}. Left out,
    it comes from the data: \code{1 / (4 * sigma^2)} with \code{sigma} the
    median, over up to 1000 points drawn at random, of the distance from a
    point to its 5th nearest other point. The result says which was used.}
  \item{...}{for \code{choose_k()}: must be empty (the arguments after it
    are named); for \code{plot()}: \code{xlim}, \code{ylim}, \code{log = "y"},
    \code{col} (the data's colour and the references') and graphical
    parameters for \code{plot.window()}; for \code{print()}: passed to the
    data frame's method.}
  \item{references}{the number B of reference sets, 2 to 10000.}
  \item{reference_box}{\code{"principal_components"}: uniform over the box
    of the centred points' ranges along their principal axes, rotated back
    (\code{clusGap}'s \code{"scaledPCA"}); \code{"coordinates"}: over the
    coordinates' ranges. Each set has as many points as the data.}
  \item{rule}{\code{"rise"} or \code{"last_below"}; see Details.}
  \item{tolerance}{\code{NULL} for exact figures, or a relative tolerance
    passed to \code{\link{compare_groupings}} (\code{1e-3} is ample to
    choose k, and pays from several thousand points in one or two
    coordinates).}
  \item{x}{a result of \code{choose_k()}.}
  \item{y}{not used.}
  \item{main, xlab, ylab}{titles.}
}
\details{
  For each k the figure is the grouping's largest conductance
  (\code{\link{compare_groupings}}), \eqn{\phi(k)}; for the B references
  \eqn{\phi_b(k)}. A figure that grows with k cannot choose k alone; against
  the references it can. The table holds
  \code{gap} \eqn{= \bar\phi_b(k) - \phi(k)}, above 0 when the data's groups
  are better separated than the references', and
  \code{rise} \eqn{= (\phi(k+1) - \phi(k)) - \overline{(\phi_b(k+1) - \phi_b(k))}},
  how much more the data's figure rises from k to k + 1 than the
  references' does. Standard errors are the references' standard
  deviations times \eqn{\sqrt{1 + 1/B}}, as the gap statistic takes them.

  \code{rule = "rise"} chooses, among the k whose gap is above 0, the one of
  the largest rise: the k-way Cheeger inequalities tie the smallest largest
  conductance at k to the k-th eigenvalue of the graph, so a steep rise
  from k to k + 1 is the eigengap seen through a grouping.
  \code{rule = "last_below"} chooses the largest k whose gap is above 0.
  When no k is below the references the chosen k is \code{NA}. On the
  package's benchmark suite (blobs in 2, 3 and 5 coordinates, moons,
  rings, \code{faithful}, \code{iris}) the rise found the true k at least
  as often as \code{cluster::clusGap}; see \file{bench/README.md}.

  Each reference set and its clustering draw from a seed of their own,
  taken in turn from R's generator, so \code{set.seed()} makes a call
  repeatable; under a \pkg{future} plan of several workers the reference
  sets are shared out among them, with the same result. The cost is
  B + 1 times the clustering and the judging of one set.

  The plot shows the data's largest conductance at each k and at
  \code{max(k) + 1}, the references' mean (dashed) within a band of one
  standard error either side, and the chosen k filled with a dotted line;
  the legend states the rule.
}
\value{
  A data frame of class \code{"varnholt_choice"}, one row per k:
  \code{k}, \code{largest_conductance}, \code{reference_mean},
  \code{reference_se}, \code{gap}, \code{rise}, \code{rise_se} and
  \code{below} (\code{gap > 0}). Attributes: \code{"chosen_k"},
  \code{"rule"}, \code{"kernel_factor"} and \code{"kernel_source"},
  \code{"references"}, \code{"reference_box"}, \code{"reference_figures"}
  (a matrix, one row per k including \code{max(k) + 1}, one column per
  reference set), \code{"next_figure"} (the figures at \code{max(k) + 1})
  and \code{"comparison"}, the data's \code{compare_groupings()} result.
  \code{print()} and \code{plot()} return \code{x} invisibly.
}
\references{
  Tibshirani, R., Walther, G. and Hastie, T. (2001) Estimating the number
  of clusters in a data set via the gap statistic. \emph{J. R. Statist.
  Soc. B} \bold{63}, 411--423.

  Lee, J. R., Oveis Gharan, S. and Trevisan, L. (2014) Multiway spectral
  partitioning and higher-order Cheeger inequalities. \emph{J. ACM}
  \bold{61}, 37.
}
\seealso{
  \code{\link{compare_groupings}}, \code{\link{conductance}}.
}
\examples{
set.seed(1)
x <- rbind(matrix(rnorm(120), ncol = 2), matrix(rnorm(120, 5), ncol = 2),
           cbind(rnorm(60), rnorm(60, 6)))
chosen <- choose_k(x, function(points, k) kmeans(points, k, nstart = 5),
                   k = 2:6, references = 10)
chosen
attr(chosen, "chosen_k")
plot(chosen)

# A tree: its cuts, and references clustered by the same method.
choose_k(x, hclust(dist(x), "single"), k = 2:6, references = 10)
}
\keyword{cluster}
