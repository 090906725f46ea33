# Which NaN an operation on two NaNs returns is the processor's choice: x86-64
# returns the first operand, ARM a signalling NaN before a quiet one (R's NA
# is signalling: payload 1954, quiet bit clear), so NaN - NA is NaN on x86-64
# and NA on ARM. Tests of payloads take the expectation from R's own
# arithmetic here, as the oracle does.
nan_kind <- function(x) {
  vapply(x, function(v) if (is.nan(v)) "NaN" else if (is.na(v)) "NA" else "number", "",
         USE.NAMES = FALSE)
}
na_minus_nan <- nan_kind(NA_real_ - NaN)
nan_minus_na <- nan_kind(NaN - NA_real_)
