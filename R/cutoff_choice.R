# The cut-off a tolerance chooses, and what choosing it needs: the envelopes
# of every pair of groups and the mean bound (R/bounds.R), each worked out
# once a call and only when first asked for, whether by the certified
# methods' planning (R/fast_sums.R) or by the cut-off way itself. Where
# those bounds would cost more than the planning's share of the exact way
# (many small groups), the cut-off way sums every pair instead: nothing is
# then approximated, every error bound is its rounding, and the call costs
# about the exact one. Bounds estimated at a few milliseconds are always worked out:
# on small data the exact way is quicker still, but both are instant.
cutoff_bounds_always <- 0.005
tolerance_cutoff_choice <- function(grouping, kernel_factor, tolerance, with_inside) {
  sizes <- lengths(grouping$members)
  outright <- cutoff_sums_every_pair(sizes, ncol(grouping$points), with_inside)
  envelope <- near_bound <- cutoff <- NULL
  envelope_of <- function() {
    if (is.null(envelope)) envelope <<- entry_envelopes(grouping$points, grouping, kernel_factor)
    envelope
  }
  near_bound_of <- function() {
    if (is.null(near_bound)) near_bound <<- mean_bound_entries(grouping$points, grouping, kernel_factor)
    near_bound
  }
  cutoff_of <- function() {
    if (outright) return(Inf)
    if (is.null(cutoff)) cutoff <<- cutoff_for_tolerance(envelope_of(), near_bound_of(), tolerance)
    cutoff
  }
  list(envelope = envelope_of, near_bound = near_bound_of, cutoff = cutoff_of,
       # What the exact way sums at that cut-off: what a certified method has
       # to beat.
       exact_terms = function() {
         if (outright) return(cutoff_exact_terms(NULL, Inf, sizes, with_inside))
         cutoff_exact_terms(envelope_of(), cutoff_of(), sizes, with_inside)
       })
}

# Whether the cut-off's bounds, for groups of these sizes in m coordinates,
# would cost more than they can save: then every pair is summed.
cutoff_sums_every_pair <- function(sizes, m, with_inside) {
  bounds_seconds <- cutoff_bounds_seconds(sum(as.double(sizes)), length(sizes))
  bounds_seconds > cutoff_bounds_always &&
    bounds_seconds > tolerance_planning_share * exact_way_seconds(sizes, m, with_inside)
}

# What the exact way sums once the cut-off is chosen: every pair of groups
# not cut off (each term serves both entries), and with the inside weights
# half of each group's pairs. A cut-off of Inf cuts nothing off.
cutoff_exact_terms <- function(envelope, cutoff, sizes, with_inside) {
  pairs <- outer(as.double(sizes), as.double(sizes))
  inside <- if (with_inside) sum(as.double(sizes)^2) / 2 else 0
  if (identical(cutoff, Inf)) return((sum(pairs) - sum(diag(pairs))) / 2 + inside)
  kept <- !(envelope$distance > cutoff)
  kept[is.na(kept)] <- TRUE
  diag(kept) <- FALSE
  sum(pairs[kept]) / 2 + inside
}

# The terms the tolerance's cut-off would leave to exact sums in
# conductance(), inside weights included: what a certified method has to
# beat there (0 where none is tried).
tolerance_exact_terms <- function(grouping, kernel_factor, tolerance, choice = NULL) {
  if (!fast_may_pay(grouping, kernel_factor, tolerance)) return(0)
  if (is.null(choice)) choice <- tolerance_cutoff_choice(grouping, kernel_factor, tolerance, TRUE)
  choice$exact_terms()
}

# The smallest cut-off distance at which, for every group, the approximated
# pairs' error bounds add up to no more than `tolerance` times a lower bound
# of its real cut, less what its exactly summed entries may round
# (tolerance_spending()). A cut-off only matters at the representatives'
# distances, so it is one of them (or 0, approximating every pair apart):
# for each group, its pairs in decreasing distance are approximated while
# their bounds fit, and the group's cut-off is the distance of the first
# pair that does not fit; the largest of those holds for all, and the next
# distance below it fails that group. The lower bound of a cut is the sum of
# each entry's larger lower bound; the rounding of the row sums (k additions
# each of the approximated and of the exact row) and of the comparison take
# a sliver of the tolerance. A group whose cut may be 0 has no budget.
cutoff_for_tolerance <- function(envelope, near_bound, tolerance) {
  rows <- tolerance_spending(envelope, near_bound, tolerance)
  cutoff <- 0
  for (row in rows) {
    over <- which(!fits_budget(row$spent, row$budget))
    if (length(over) > 0L) cutoff <- max(cutoff, row$distance[over[1L]])
  }
  cutoff
}

# Whether a cut-off keeps every group within its budget, by the same sums.
fits_tolerance <- function(envelope, near_bound, tolerance, cutoff) {
  for (row in tolerance_spending(envelope, near_bound, tolerance)) {
    approximated <- sum(row$distance > cutoff)
    if (approximated > 0L && !fits_budget(row$spent[approximated], row$budget)) return(FALSE)
  }
  TRUE
}

# Per group: its pairs' distances in decreasing order, the running sum of
# their error bounds in that order, and its budget.
tolerance_spending <- function(envelope, near_bound, tolerance) {
  k <- nrow(envelope$distance)
  error <- approximation_error(envelope$approximation, envelope)
  lower <- pmax(envelope$lower, near_bound)
  rounding <- row_sum_rounding(k)
  u <- unit_roundoff
  # The row's exact entries take their rounding out of the margin, rounded
  # so that the difference stays below the real one.
  exact <- envelope$row_rounding
  margin <- tolerance_margin(tolerance, k) * (1 - 2 * u) - exact$relative * (1 + 2 * u)
  lapply(seq_len(k), function(i) {
    others <- seq_len(k)[-i]
    d <- envelope$distance[i, others]
    keep <- !is.na(d)
    by_distance <- order(d[keep], decreasing = TRUE)
    list(distance = d[keep][by_distance],
         spent = cumsum(error[i, others][keep][by_distance]) * (1 + rounding),
         budget = (margin[i] * sum_in_order(lower[i, others]) * (1 - rounding) - exact$absolute[i]) * (1 - 4 * u))
  })
}
