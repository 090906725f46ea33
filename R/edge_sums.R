edge_sums <- function(points, groups, kernel_factor, cutoff_scale, ..., betaa = 4,
                      representatives = "nearest_to_mean", missing = "error",
                      bounds = FALSE, tolerance = NULL) {
  check_dots_empty("edge_sums", "cutoff_scale", ...)
  kernel_factor <- check_nonnegative_number(kernel_factor, "kernel_factor", finite = TRUE)
  betaa <- check_nonnegative_number(betaa, "betaa")
  bounds <- check_flag(bounds, "bounds")
  if (is.null(tolerance)) {
    if (base::missing(cutoff_scale)) stop_argument("cutoff_scale", "be given, or else `tolerance`")
    cutoff_scale <- check_nonnegative_number(cutoff_scale, "cutoff_scale")
  } else {
    check_tolerance_mode(tolerance, base::missing(cutoff_scale), betaa)
  }
  grouping <- read_grouping(points, groups, representatives, missing)
  sums_with_bounds(grouping, kernel_factor, cutoff_scale, betaa, bounds, tolerance)$sums
}

# The edge-sum matrix of a read grouping, labelled, with the bounds'
# attributes when asked for (always in tolerance mode, which also records the
# cut-off scale it chose), and then each entry's interval as `lower` and
# `upper` (around an exact entry, its rounding); the results of `more_calls`,
# routine calls run beside it, come back as `more_results`.
sums_with_bounds <- function(grouping, kernel_factor, cutoff_scale, betaa, bounds, tolerance,
                             more_calls = list(), choice = NULL) {
  if (!is.null(tolerance)) {
    if (is.null(choice)) {
      choice <- tolerance_cutoff_choice(grouping, kernel_factor, tolerance, FALSE)
      fast <- fast_sums(grouping, kernel_factor, tolerance, FALSE, choice$exact_terms(), choice$near_bound())
      if (!is.null(fast)) {
        bounded <- expanded_sums(fast, grouping$labels)
        bounded$more_results <- run_routine_calls(more_calls)
        return(bounded)
      }
    }
    cutoff_scale <- choice$cutoff() / 4
  } else if (betaa != 4) {
    message(sprintf("betaa = %s: the cut-off distance is cutoff_scale * %s, not the usual cutoff_scale * 4",
                    format(betaa), format(betaa)))
  }
  input <- routine_input_of(grouping)
  edge_call <- list(points = input$points, group_list = input$group_list,
                    kernel_factor = kernel_factor, cutoff_scale = cutoff_scale, betaa = betaa)
  rm(input)
  results <- run_routine_calls(c(list(edge_call), more_calls))
  sums <- results[[1L]]
  # Out of the list, so that the dimnames are set on the matrix in place
  # rather than on a copy of all k^2 entries.
  results[1L] <- list(NULL)
  dimnames(sums) <- list(grouping$labels, grouping$labels)
  bounded <- list(sums = sums)
  if (bounds || !is.null(tolerance)) {
    cutoff <- cutoff_scale * betaa
    # Past a cut-off of Inf (or NaN, Inf * 0) no entry is approximated, and
    # the bounds need no envelopes.
    envelope <- if (is.na(cutoff) || cutoff == Inf) NULL else if (!is.null(choice)) choice$envelope() else
      entry_envelopes(grouping$points, grouping, kernel_factor)
    bounded <- add_bounds(sums, envelope, cutoff, lengths(grouping$members), ncol(grouping$points),
                          2 * kernel_factor, function() groups_finite(grouping$points, grouping$members))
  }
  if (!is.null(tolerance)) attr(bounded$sums, "cutoff_scale") <- cutoff_scale
  bounded$more_results <- results[-1L]
  bounded
}

check_tolerance_mode <- function(tolerance, no_cutoff, betaa) {
  if (!is.numeric(tolerance) || length(tolerance) != 1L || is.object(tolerance) ||
      is.na(tolerance) || tolerance < 0 || !is.finite(tolerance)) {
    stop_argument("tolerance", "be a single finite number, 0 or more", describe_value(tolerance))
  }
  if (!no_cutoff) stop_argument("cutoff_scale", "be left out when `tolerance` chooses the cut-off")
  if (betaa != 4) stop_argument("betaa", "be 4 when `tolerance` chooses the cut-off", describe_value(betaa))
}

# The routine tests the distance between representatives against
# cutoff_scale * betaa. Handing it a quarter of that product with betaa = 4
# gives it the same cut-off to the bit (both the division and the
# multiplication by 4 are exact while the quarter is a normal double), and
# it then prints no notice. A cut-off so small that its quarter would lose
# bits goes as given, with the notice swallowed.
edge_sum_routine <- function(points, group_list, kernel_factor, cutoff_scale, betaa) {
  cutoff <- cutoff_scale * betaa
  quarter <- cutoff / 4
  if (identical(quarter * 4, cutoff)) {
    return(.Call(C_conductance_computation, list(quarter, 0L, group_list, 0L), points, kernel_factor, 4))
  }
  sums <- NULL
  utils::capture.output(
    sums <- .Call(C_conductance_computation, list(cutoff_scale, 0L, group_list, 0L), points, kernel_factor, betaa)
  )
  sums
}

# Independent routine calls, each list(points, group_list, kernel_factor,
# cutoff_scale, betaa): over the workers of the user's future plan, or one
# after the other (R/run_on_plan.R).
run_routine_calls <- function(calls) routine_calls_over_plan(calls)

# The expansion's results as sums_with_bounds() gives them: the labelled
# matrix with its bounds' attributes, and each entry's interval.
expanded_sums <- function(fast, labels) {
  sums <- fast$sums
  dimnames(sums) <- list(labels, labels)
  approximated <- fast$bound > 0
  bound <- fast$bound
  dimnames(approximated) <- dimnames(bound) <- dimnames(sums)
  attr(sums, "approximated") <- approximated
  attr(sums, "error_bound") <- bound
  list(sums = sums, lower = fast$lower, upper = fast$upper)
}
