# choose_k() against cluster::clusGap on a suite of data sets whose number
# of groups is known, the same clustering given to both, then the time of
# choose_k()'s conductance part against the clustering's own at 20,000
# points. Run from the root of a clone with the package installed:
#   Rscript bench/choose_k.R [--cores N] [--no-timing]
# The suite is drawn from set.seed(1); every call is seeded, so a run
# repeats. About 2 minutes on 6 cores.

library(Varnholt)
args <- commandArgs(TRUE)
cores <- if ("--cores" %in% args) as.integer(args[match("--cores", args) + 1L]) else 6L
B <- 20L
k_range <- 2:10

spread_centres <- function(k, d, gap) {
  side <- gap * k^(1 / d) * 1.6
  repeat {
    centres <- matrix(runif(k * d, 0, side), k, d)
    if (k < 2 || min(dist(centres)) >= gap) return(centres)
  }
}
# Gaussian blobs of sd 1, centres at least `gap` apart (6: separated, 3.5:
# touching); equal groups of 70, or sizes from 40 to 120 in a geometric run.
blobs <- function(d, k, gap, unequal) {
  sizes <- if (unequal) round(40 * 3^((seq_len(k) - 1) / max(1, k - 1))) else rep(70L, k)
  centres <- spread_centres(k, d, gap)
  truth <- rep(seq_len(k), sizes)
  list(x = centres[truth, , drop = FALSE] + matrix(rnorm(length(truth) * d), ncol = d), k = k)
}
moons <- function(n, noise) {
  t <- runif(n, 0, pi)
  upper <- runif(n) < 0.5
  x <- ifelse(upper, cos(t), 1 - cos(t))
  y <- ifelse(upper, sin(t), 0.5 - sin(t))
  list(x = cbind(x, y) + matrix(rnorm(2 * n, sd = noise), ncol = 2), k = 2)
}
rings <- function(n, radii, noise) {
  r <- sample(radii, n, TRUE)
  t <- runif(n, 0, 2 * pi)
  list(x = cbind(r * cos(t), r * sin(t)) + matrix(rnorm(2 * n, sd = noise), ncol = 2), k = length(radii))
}
kmeans_cluster <- function(x, k) kmeans(x, k, nstart = 10, iter.max = 50)$cluster

build_suite <- function() {
  set.seed(1)
  cases <- list()
  add <- function(name, family, x, k, method) {
    cases[[length(cases) + 1L]] <<- list(name = name, family = family, x = x, k = k, method = method)
  }
  for (d in c(2, 3, 5)) for (k in 2:8) for (gap in c(6, 3.5)) for (unequal in c(FALSE, TRUE)) {
    b <- blobs(d, k, gap, unequal)
    add(sprintf("blobs d%d k%d %s %s", d, k, if (gap > 4) "separated" else "touching",
                if (unequal) "unequal" else "equal"), "blobs", b$x, k, "kmeans")
  }
  shapes <- list(`two moons, noise 0.05` = moons(300, 0.05), `two moons, noise 0.1` = moons(300, 0.1),
                 `two rings` = rings(400, c(1, 3), 0.15), `three rings` = rings(450, c(1, 2.5, 4), 0.15))
  for (s in names(shapes)) for (m in c("single", "average")) {
    add(paste0(s, ", ", m), "moons and rings", shapes[[s]]$x, shapes[[s]]$k, m)
  }
  add("faithful, scaled", "R data", scale(as.matrix(faithful)), 2, "kmeans")
  add("iris, scaled", "R data", scale(as.matrix(iris[, 1:4])), 3, "kmeans")
  cases
}

cluster_function <- function(method) {
  if (method == "kmeans") return(function(x, k) list(cluster = kmeans_cluster(x, k)))
  force(method)
  function(x, k) list(cluster = cutree(hclust(dist(x), method), k))
}

judge_case <- function(case) {
  fun <- cluster_function(case$method)
  set.seed(42)
  cluster_of <- if (case$method == "kmeans") fun else hclust(dist(case$x), case$method)
  ours <- choose_k(case$x, cluster_of, k = k_range, references = B)
  set.seed(42)
  gap <- cluster::clusGap(case$x, fun, K.max = max(k_range), B = B, verbose = FALSE)
  c(choose_k = attr(ours, "chosen_k"),
    clusGap = cluster::maxSE(gap$Tab[, "gap"], gap$Tab[, "SE.sim"], "firstSEmax"),
    clusGap_Tibs2001 = cluster::maxSE(gap$Tab[, "gap"], gap$Tab[, "SE.sim"], "Tibs2001SEmax"))
}

cases <- build_suite()
chosen <- do.call(rbind, parallel::mclapply(cases, judge_case, mc.cores = cores))
truth <- vapply(cases, `[[`, 0, "k")
family <- factor(vapply(cases, `[[`, "", "family"), c("blobs", "moons and rings", "R data"))
hits <- sapply(colnames(chosen), function(m) tapply(chosen[, m] == truth & !is.na(chosen[, m]), family, sum))
hits <- rbind(hits, all = colSums(hits))
cases_per <- c(table(family), all = length(cases))
cat("\nTrue k found (of the cases in each family), B =", B, ", k =", paste(range(k_range), collapse = ":"), "\n")
print(cbind(cases = cases_per, hits))
cat("\nShare of the suite:", paste(sprintf("%s %.0f%%", colnames(hits), 100 * hits["all", ] / length(cases)),
                                   collapse = ", "), "\n")
missed <- which(chosen[, "choose_k"] != truth | is.na(chosen[, "choose_k"]))
cat("\nchoose_k() missed:\n")
print(data.frame(case = vapply(cases[missed], `[[`, "", "name"), true_k = truth[missed], chosen[missed, ],
                 row.names = NULL))

if (!"--no-timing" %in% args) {
  # The conductance part against the clustering at 20,000 points in two
  # coordinates, B = 20, k = 2:10, k-means: choose_k() times the clustering
  # by itself through a cluster function that records its own time.
  set.seed(3)
  n <- 20000
  centres <- matrix(rnorm(10, sd = 4), 5, 2)
  x <- centres[sample(5, n, TRUE), ] + matrix(rnorm(2 * n), ncol = 2)
  for (nstart in c(1L, 10L)) {
    spent <- 0
    timed_kmeans <- function(points, k) {
      start <- proc.time()[["elapsed"]]
      labels <- kmeans(points, k, nstart = nstart, iter.max = 50)$cluster
      spent <<- spent + proc.time()[["elapsed"]] - start
      labels
    }
    for (tolerance in list(NULL, 1e-3)) {
      spent <- 0
      set.seed(4)
      total <- system.time(result <- if (is.null(tolerance)) {
        choose_k(x, timed_kmeans, k = 2:10, references = B)
      } else {
        choose_k(x, timed_kmeans, k = 2:10, references = B, tolerance = tolerance)
      })[["elapsed"]]
      cat(sprintf("\n20,000 points, kmeans(nstart = %d), tolerance %s: chosen k %d; clustering %.1f s, the rest %.1f s, rest / clustering %.2f\n",
                  nstart, if (is.null(tolerance)) "NULL (exact)" else format(tolerance), attr(result, "chosen_k"),
                  spent, total - spent, (total - spent) / spent))
    }
  }
}
