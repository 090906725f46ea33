# A seeded adversary for the certified bounds: groupings shaped where the
# bounds are tight or their arithmetic is fragile, each checked against the
# package's own exact call. `bound_search_case(seed)` makes one case;
# `bound_search_check(case)` returns the smallest margin (bound - error) /
# bound over the approximated entries and whether every conductance interval
# held the exact conductance.

# Two or more groups laid along one random direction: members on the segment
# between the representatives, at its near ends, doubled; representatives
# outside their groups; scales from 1e-150 to 1e150 with the kernel factor
# scaled to match; kernel factors that make the near end underflow.
bound_search_case <- function(seed) {
  set.seed(seed)
  n_coords <- sample(1:5, 1)
  direction <- rnorm(n_coords)
  direction <- direction / sqrt(sum(direction^2))
  k <- sample(2:4, 1)
  gap <- runif(1, 1, 50)
  radius <- runif(k, 0, 0.45) * gap
  rows <- list()
  representatives <- integer(k)
  points <- matrix(0, 0, n_coords)
  add <- function(p) {
    points <<- rbind(points, p)
    nrow(points)
  }
  shape <- sample(c("line", "doubled", "outside", "scattered", "near ends", "far ends"), 1)
  for (g in seq_len(k)) {
    centre <- (g - 1) * gap * direction
    toward <- if (g < k) direction else -direction
    representatives[g] <- add(centre)
    n <- sample(1:6, 1)
    along <- c(radius[g], runif(n - 1, 0, radius[g]))
    # Every member at the end of its radius nearest (or farthest from) the
    # other groups: the exact entry then sits at an end of its interval.
    if (shape == "near ends") along <- rep(radius[g], n)
    if (shape == "far ends") along <- rep(-radius[g], n)
    members <- vapply(along, function(t) {
      p <- centre + t * toward
      if (shape == "scattered") p <- p + rnorm(n_coords, sd = radius[g] / 4)
      add(p)
    }, 1L)
    if (shape == "doubled") members <- c(members, vapply(members[c(1L, 1L)], function(r) add(points[r, ]), 1L))
    if (!shape %in% c("outside", "near ends", "far ends")) members <- c(representatives[g], members)
    rows[[g]] <- members
  }
  near <- max(gap - 2 * max(radius), gap / 100)
  exponent <- sample(c(0.5, 20, 300, 700, 740, 760), 1)
  kernel_factor <- exponent / (2 * near^2)
  scale <- 10^sample(c(0, 0, 0, -150, 150, 153), 1)
  list(points = points * scale, groups = rows, representatives = representatives,
       kernel_factor = kernel_factor / scale^2, shape = shape)
}

bound_search_check <- function(case) {
  run <- function(...) edge_sums(case$points, case$groups, case$kernel_factor, ...,
                                 representatives = case$representatives)
  exact <- unclass(run(Inf))
  approximate <- run(0, bounds = TRUE)
  approximated <- attr(approximate, "approximated")
  bound <- attr(approximate, "error_bound")[approximated]
  error <- abs(unclass(approximate)[approximated] - exact[approximated])
  margin <- if (any(approximated)) min(ifelse(bound > 0, (bound - error) / bound, 0)) else Inf
  held <- all(error <= bound)
  table_of <- function(...) Varnholt::conductance(case$points, case$groups, case$kernel_factor, ...,
                                                  representatives = case$representatives)
  exact_table <- table_of()
  apart <- as.matrix(dist(case$points[case$representatives, , drop = FALSE]))
  for (cutoff in c(0, stats::median(apart[upper.tri(apart)]) / 4)) {
    t <- table_of(cutoff_scale = cutoff)
    known <- !is.na(exact_table$conductance)
    held <- held && all(t$conductance_lower[known] <= exact_table$conductance[known] &
                          exact_table$conductance[known] <= t$conductance_upper[known])
    held <- held && all(exact_table$conductance[known] <= 1)
  }
  list(margin = margin, held = held)
}
