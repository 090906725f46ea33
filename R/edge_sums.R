edge_sums <- function(points, groups, kernel_factor, cutoff_scale, betaa = 4,
                      representatives = "nearest_to_mean", missing = "error") {
  kernel_factor <- check_nonnegative_number(kernel_factor, "kernel_factor", finite = TRUE)
  cutoff_scale <- check_nonnegative_number(cutoff_scale, "cutoff_scale")
  betaa <- check_nonnegative_number(betaa, "betaa")
  grouping <- read_grouping(points, groups, representatives, missing)
  if (betaa != 4) {
    message(sprintf("betaa = %s: the cut-off distance is cutoff_scale * %s, not the usual cutoff_scale * 4",
                    format(betaa), format(betaa)))
  }
  sums <- edge_sum_routine(grouping$points, group_list_of(grouping), kernel_factor, cutoff_scale, betaa)
  dimnames(sums) <- list(grouping$labels, grouping$labels)
  sums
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
