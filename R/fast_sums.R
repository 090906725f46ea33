# The tolerance mode's method choice: of the per-offset expansion, the
# tensor expansion and the direct sums, the cheapest by its cost model
# wherever it pays against the cut-off way and certifies the tolerance;
# NULL sends the call the cut-off way. Each method's bounds are relative
# to each pair's own weight, so that a relative tolerance needs no more
# than cheap lower bounds (R/certified_entries.R). The planning is charged
# to an account before each step runs (R/work_estimates.R).

fast_min_points <- 4000L
fast_max_coords <- 3L

# Few points, a kernel factor of 0 or a tolerance of 0: the cut-off way,
# decided before anything is computed.
fast_may_pay <- function(grouping, kernel_factor, tolerance) {
  m <- ncol(grouping$points)
  m >= 1L && length(grouping$members) >= 2L && kernel_factor > 0 &&
    tolerance > 0 && (sum(as.double(lengths(grouping$members))) >= fast_min_points || expand_always())
}

# For the tests and benchmarks: the per-offset or tensor expansion wherever
# it certifies, paying or not, and one method forced ("tensor" the tensor
# expansion, "offsets" the per-offset expansion, "direct" the direct
# sums), or "cut-off" for none.
expand_always <- function() isTRUE(getOption("Varnholt.expand_always"))
forced_expansion <- function() {
  choice <- getOption("Varnholt.expansion")
  if (is.character(choice) && length(choice) == 1L) choice else ""
}

# A long stretch of R code looks for an interrupt (and a time limit) here:
# R itself looks only once in many calls, however long each takes.
let_interrupts_in <- function() Sys.sleep(0)

# The tolerance mode's certified sums, or NULL for the cut-off way: the
# per-offset or the tensor expansion (one to three coordinates) where it is
# the cheapest, else the direct sums (R/direct_sums.R) where they pay.
# `exact_terms` is what the cut-off way would sum exactly (its cut-off's
# choice included), for the cost comparison: a promise, forced only when
# the inside weights, which that way always sums, or the sum of all pairs
# do not settle it. The planning is costed before it runs and may take a
# tenth of the cut-off way's time (an account, R/work_estimates.R), so that
# a call that falls back costs at most 1.1 times that way. `near_bound`,
# when the caller has it, is mean_bound_entries() of the grouping, not
# computed again.
fast_sums <- function(grouping, kernel_factor, tolerance, with_inside, exact_terms, near_bound = NULL) {
  if (!fast_may_pay(grouping, kernel_factor, tolerance)) return(NULL)
  forced <- forced_expansion()
  if (forced == "cut-off") return(NULL)
  members <- grouping$members
  sizes <- lengths(members)
  k <- length(members)
  m <- ncol(grouping$points)
  n <- sum(as.double(sizes))
  rows <- unlist(members, use.names = FALSE)
  group <- rep.int(seq_len(k), sizes)
  x <- grouping$points[rows, , drop = FALSE]
  if (!is.double(x)) storage.mode(x) <- "double"
  if (!all(is.finite(x))) return(NULL)
  direct_cost <- if (direct_applies(x, kernel_factor) && !(forced %in% c("tensor", "offsets"))) {
    direct_sums_cost(sizes, m)
  } else Inf
  inside_terms <- if (with_inside) sum(as.double(sizes)^2) / 2 else 0
  all_terms <- ((n * n - sum(as.double(sizes)^2)) / 2 + inside_terms) * (1 + 1e-9)
  term <- exact_term_seconds(m)
  # Where the cut-off way sums every pair (R/cutoff_choice.R), its terms are
  # known without its bounds.
  knowing <- if (cutoff_sums_every_pair(sizes, m, with_inside)) 0 else exact_way_finding_seconds(n, k, with_inside)
  account <- planning_account(inside_terms * term, all_terms * term, function() exact_terms * term,
                              expand_always() || forced %in% c("tensor", "offsets", "direct"), knowing)
  # The per-offset and tensor expansions are planned only where that alone
  # costs less than the direct sums (which certify any tolerance above
  # about 1e-10) and fits the account.
  expansions <- m <= fast_max_coords && forced != "direct"
  if (expansions && !account$unlimited) {
    floor_cost <- expansion_floor_seconds(n, k, m)
    expansions <- !(floor_cost >= direct_cost && tolerance > 1e-10) && may_spend(account, floor_cost)
  }
  if (expansions) {
    fast <- expansion_sums(grouping, x, group, kernel_factor, tolerance, with_inside, account, direct_cost,
                           near_bound)
    if (!is.null(fast) || !is.finite(direct_cost)) return(fast)
  }
  if (!is.finite(direct_cost)) return(NULL)
  # Finding out the cut-off way's time is worth it only if the direct sums
  # could then pay for it.
  finding <- if (account$known) 0 else account$knowing
  pays <- expand_always() || forced == "direct" || direct_cost < 0.5 * inside_terms * exact_term_seconds(m) ||
    (direct_cost + finding < 0.5 * all_terms * exact_term_seconds(m) && account$exact() > 0 &&
       direct_cost < 0.5 * exact_terms * exact_term_seconds(m))
  if (!pays) return(NULL)
  direct_sums(x, sizes, kernel_factor, tolerance, with_inside)
}

# The per-offset or the tensor expansion, or NULL where neither pays
# (against the cut-off and the direct sums' cost, planning included) or
# certifies the tolerance.
expansion_sums <- function(grouping, x, group, kernel_factor, tolerance, with_inside, account, direct_cost,
                           near_bound = NULL) {
  sizes <- lengths(grouping$members)
  k <- length(sizes)
  m <- ncol(grouping$points)
  c2 <- 2 * kernel_factor
  h <- box_sides(c2, 1.6)
  if (!usable_side(h)) return(NULL)
  grid <- cell_grid(x, group, k, h)
  if (is.null(grid)) return(NULL)
  lower <- entry_budgets(grid, grouping, kernel_factor, tolerance, with_inside, account, near_bound)
  if (is.null(lower)) return(NULL)
  expanded <- cheaper_expansion(grid, x, group, c2, lower$budgets, with_inside, account, direct_cost)
  if (is.null(expanded)) return(NULL)
  sums <- expanded$sums
  diag(sums) <- 0
  err <- expanded$err
  diag(err) <- 0
  certified <- certified_entries(sums, err, expanded$inside, expanded$inside_err, sizes, m, tolerance, with_inside,
                                 lower$cut_lower_entry, lower$inside_low)
  if (is.null(certified)) return(NULL)
  c(certified, expanded$about)
}

# The cheaper of the per-offset and tensor expansions by their cost models, run, where it
# pays: its sums and error bounds, and `about` it (box side, orders,
# offsets, moment columns, method). The tensor expansion (one or two
# coordinates) is planned against a ceiling; the box offsets are weighed in
# full only where the tensor expansion is not cheaper than the per-offset
# expansion's floor (o = 0 and the unit offsets alone). The ceiling only
# prunes the tensor expansion's planning, so it takes the cut-off way's
# upper bound, known for free: whether the cheaper pays is decided after,
# against that way's time itself where it must be.
cheaper_expansion <- function(grid, x, group, c2, budgets, with_inside, account, direct_cost) {
  k <- grid$k
  m <- grid$m
  weighing <- list2env(list(grid = grid, budgets = budgets, c2 = c2, account = account, weighed = NULL))
  per_offset_floor <- weigh_offsets(grid, budgets, c2, account, nearest = TRUE)$cost
  unlimited <- expand_always() || forced_expansion() == "tensor"
  quick_ceiling <- if (unlimited) Inf else min(per_offset_floor, 0.5 * account$floor, direct_cost)
  plan <- if (m <= 2L && forced_expansion() != "offsets") {
    tensor_plan(x, group, k, c2, budgets$cut, budgets$inside, with_inside,
                if (unlimited) Inf else min(full_weighing(weighing)$cost, 0.5 * account$ceiling, direct_cost),
                quick_ceiling, account)
  }
  tensor_cost <- if (is.null(plan)) Inf else plan$cost
  per_offset_cost <- if (tensor_cost <= per_offset_floor) per_offset_floor else full_weighing(weighing)$cost
  if (!expansion_pays(min(tensor_cost, per_offset_cost), direct_cost, account) && !expand_always()) return(NULL)
  if (is.finite(tensor_cost) && (tensor_cost <= per_offset_cost || forced_expansion() == "tensor")) {
    tensor <- tensor_expansion(x, group, k, c2, plan$h, plan$p, plan$truncation)
    if (!is.null(tensor)) {
      return(c(tensor[c("sums", "err", "inside", "inside_err")],
               list(about = list(box_side = tensor$h, orders = tensor$p, n_offsets = 0L,
                                 moment_columns = sum(tensor$p^m), method = "tensor"))))
    }
  }
  weighed <- full_weighing(weighing)
  if (!is.finite(weighed$cost) || !(expansion_pays(weighed$cost, direct_cost, account) || expand_always())) {
    return(NULL)
  }
  expanded <- per_offset_expansion(grid, weighed, budgets, c2)
  if (is.null(expanded)) return(NULL)
  c(expanded, list(about = list(box_side = grid$h, orders = weighed$orders, n_offsets = weighed$n_offsets,
                                moment_columns = sum(weighed$P), method = "offsets")))
}

# The per-offset expansion's full weighing (weigh_offsets()) of `weighing`,
# an environment holding its inputs: made the first time it is asked for,
# if ever, then kept.
full_weighing <- function(weighing) {
  if (is.null(weighing$weighed)) {
    weighing$weighed <- weigh_offsets(weighing$grid, weighing$budgets, weighing$c2, weighing$account)
  }
  weighing$weighed
}

# Whether the per-offset or tensor expansion's estimated seconds pay: under the direct sums' and
# under half the cut-off way's (its floor, else its ceiling and that way's
# time itself, which may have to be found out).
expansion_pays <- function(cost, direct_cost, account) {
  is.finite(cost) && cost < direct_cost &&
    (cost < 0.5 * account$floor || (cost < 0.5 * account$ceiling && cost < 0.5 * account$exact()))
}
