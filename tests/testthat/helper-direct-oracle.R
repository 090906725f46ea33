# The direct sums of pair weights (the routine direct_pair_sums) written out
# in plain R with the same roundings in the same order. Each weight is the
# approximate exponential: k = round(e / ln 2) through the 1.5 * 2^52 shift,
# r = (k ln2_high - e) + k ln2_low, Horner's rule on the Taylor polynomial of
# degree 9, times 2^-k; 0 from e = 700 on (or for a NaN e). R's arithmetic is
# IEEE double, elementwise and never fused, so the bits must agree.

direct_constants <- list(
  inverse_ln2 = 1.4426950408889634,
  shift = 6755399441055744,
  # ln 2 to 32 significant bits, and the double nearest the rest of ln 2.
  ln2_high = 5954088942 / 2^33,
  ln2_low = 0x1a39ef35793c76 / 2^85,
  inverse_factorial = vapply(0:9, function(i) 1 / prod(seq_len(i)), 0)
)

# The weights of the pairs (a, b), b over `partners`: the squared distance
# summed over the coordinates in order from 0, times c2, then its
# approximate exponential.
oracle_direct_weights <- function(x, a, partners, c2) {
  k <- direct_constants
  s <- numeric(length(partners))
  for (co in seq_len(ncol(x))) {
    d <- x[a, co] - x[partners, co]
    s <- s + d * d
  }
  e <- s * c2
  shifted <- e * k$inverse_ln2 + k$shift
  kf <- shifted - k$shift
  r <- kf * k$ln2_high - e
  r <- r + kf * k$ln2_low
  p <- rep(k$inverse_factorial[10], length(e))
  for (i in 9:1) p <- p * r + k$inverse_factorial[i]
  w <- numeric(length(e))
  kept <- !is.na(e) & e < 700
  w[kept] <- p[kept] * 2^(-kf[kept])
  w
}

# One row's total: the j-th partner (from 0) goes to lane j %% 4, each lane
# summed in order from 0, then (lane 1 + lane 2) + (lane 3 + lane 4).
oracle_direct_row_total <- function(x, a, partners, c2) {
  w <- oracle_direct_weights(x, a, partners, c2)
  lane <- c(0, 0, 0, 0)
  for (j in seq_along(w)) {
    l <- (j - 1L) %% 4L + 1L
    lane[l] <- lane[l] + w[j]
  }
  left <- lane[1] + lane[2]
  right <- lane[3] + lane[4]
  left + right
}

# Group g is rows ends[g - 1] + 1 .. ends[g]. Entry [g, h] = [h, g], g <= h:
# from 0, the row totals of the rows a of g in increasing order against the
# rows of h, or on the diagonal against the rows of g after a.
oracle_direct_pair_sums <- function(x, ends, c2) {
  k <- length(ends)
  begins <- c(0L, ends[-k]) + 1L
  rows_of <- function(g) seq_len(ends[g] - begins[g] + 1L) + begins[g] - 1L
  out <- matrix(0, k, k)
  for (g in seq_len(k)) {
    for (h in g:k) {
      entry <- 0
      for (a in rows_of(g)) {
        partners <- if (g == h) rows_of(g)[rows_of(g) > a] else rows_of(h)
        entry <- entry + oracle_direct_row_total(x, a, partners, c2)
      }
      out[g, h] <- entry
      out[h, g] <- entry
    }
  }
  out
}
