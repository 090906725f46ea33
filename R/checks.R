# Argument checks shared by the exported functions. Every message about a bad
# argument is made by stop_argument(), so they all read the same way:
#   `arg` must <what is expected>, not <what was given>

stop_argument <- function(arg, expected, found = NULL) {
  msg <- sprintf("`%s` must %s", arg, expected)
  if (!is.null(found)) msg <- paste0(msg, ", not ", found)
  stop(msg, call. = FALSE)
}

# A short description of a value for the "not ..." part of a message. The dim
# attribute is read as stored: a dim() method may say otherwise.
describe_value <- function(x) {
  if (is.null(x)) return("NULL")
  if (is.function(x)) return("a function")
  if (is.data.frame(x)) return(sprintf("a data frame %d x %d", nrow(x), ncol(x)))
  if (is.factor(x)) return(sprintf("a factor of length %d", length(x)))
  dims <- attr(x, "dim", exact = TRUE)
  if (!is.null(dims)) {
    shape <- if (length(dims) == 2L) "matrix" else "array"
    what <- sprintf("%s %s %s", with_article(typeof(x)), shape, paste(dims, collapse = " x "))
    if (is.object(x)) what <- sprintf("%s of class \"%s\"", what, class(x)[1L])
    return(what)
  }
  if (is.atomic(x) && length(x) == 1L && !is.object(x)) {
    if (is.character(x) && !is.na(x)) return(encodeString(x, quote = "\""))
    if (is.double(x)) return(format(x, digits = 17))
    return(as.character(x))
  }
  if (is.object(x)) return(sprintf("an object of class \"%s\" of length %d", class(x)[1L], length(x)))
  kind <- if (is.list(x)) "a list" else paste(with_article(typeof(x)), "vector")
  sprintf("%s of length %d", kind, length(x))
}

with_article <- function(word) paste(if (grepl("^[aeiou]", word)) "an" else "a", word)

# One integer or double, not NA or NaN, 0 or more; `finite` refuses Inf too.
# A negative kernel factor makes far points weigh more than near ones, and a
# negative cut-off approximates every pair: both are refused here, though the
# routine itself evaluates them as written.
check_nonnegative_number <- function(x, arg, finite = FALSE) {
  if (!is.numeric(x) || length(x) != 1L || is.object(x)) {
    stop_argument(arg, "be a single number", describe_value(x))
  }
  x <- as.double(x)
  if (is.na(x)) stop_argument(arg, "be a single number other than NA and NaN", describe_value(x))
  if (finite && !is.finite(x)) stop_argument(arg, "be a finite number, 0 or more", describe_value(x))
  if (x < 0) {
    stop_argument(arg, if (finite) "be a finite number, 0 or more" else "be a number, 0 or more (Inf included)",
                  describe_value(x))
  }
  x
}

# One of a few strings, spelt out in full.
check_choice <- function(x, arg, choices) {
  if (is.character(x) && length(x) == 1L && !is.na(x) && x %in% choices) return(x)
  stop_argument(arg, paste("be one of", paste0("\"", choices, "\"", collapse = ", ")),
                describe_value(x))
}

# A numeric, integer or logical matrix, or a data frame of such columns
# through as.matrix(); anything else is refused. The dim attribute must
# describe the vector exactly (a damaged object can promise more entries than
# it holds), and is checked before anything indexes the matrix. A classed
# matrix (a "ts", say) is read as the plain numbers it holds; a plain matrix
# is returned as it is, without a copy.
as_point_matrix <- function(x, arg) {
  if (is.data.frame(x)) {
    numeric_column <- vapply(x, function(column) is.numeric(column) || is.logical(column), NA)
    if (!all(numeric_column)) {
      j <- which(!numeric_column)[1L]
      column <- if (nzchar(names(x)[j])) sprintf("column %d (`%s`)", j, names(x)[j]) else sprintf("column %d", j)
      stop_argument(arg, "have numeric columns only",
                    sprintf("%s, %s", column, describe_value(x[[j]])))
    }
    x <- as.matrix(x)
  }
  dims <- attr(x, "dim", exact = TRUE)
  if (length(dims) != 2L || isS4(x) || is.factor(x) || !(is.double(x) || is.integer(x) || is.logical(x))) {
    stop_argument(arg, "be a numeric, integer or logical matrix, or a data frame of numeric columns",
                  describe_value(x))
  }
  n_values <- if (is.object(x)) length(unclass(x)) else length(x)
  if (!is.integer(dims) || anyNA(dims) || any(dims < 0L) || prod(as.double(dims)) != n_values) {
    stop_argument(arg, "have a dim attribute of two extents, 0 or more, whose product is its length",
                  sprintf("dim %s for %.0f values", paste(dims, collapse = " x "), as.double(n_values)))
  }
  if (is.object(x) || !all(names(attributes(x)) %in% c("dim", "dimnames"))) {
    labels <- attr(x, "dimnames", exact = TRUE)
    x <- unclass(x)
    attributes(x) <- NULL
    dim(x) <- dims
    if (is.list(labels) && length(labels) == 2L) dimnames(x) <- labels
  }
  x
}

# Row numbers of `points`: integers, or doubles holding whole numbers, all in
# 1..n_rows. `locate(i)` names the argument and position of entry i, so one
# vectorised pass serves a single vector and the concatenated groups alike.
check_row_numbers <- function(rows, n_rows, locate) {
  missing_row <- is.na(rows)
  fractional <- if (is.double(rows)) !missing_row & rows != trunc(rows) else logical(length(rows))
  outside <- !missing_row & (rows < 1 | rows > n_rows)
  bad <- which(missing_row | fractional | outside)
  if (length(bad) == 0L) return(invisible())
  i <- bad[1L]
  where <- locate(i)
  value <- sprintf("%s at position %d", describe_value(rows[[i]]), where$position)
  if (fractional[i]) stop_argument(where$arg, "hold whole row numbers", value)
  stop_argument(where$arg, sprintf("hold row numbers of `points` (1..%d)", n_rows), value)
}

check_flag <- function(x, arg) {
  if (is.logical(x) && length(x) == 1L && !is.na(x)) return(x)
  stop_argument(arg, "be TRUE or FALSE", describe_value(x))
}

# The optional arguments after `...` are taken by name only: a value given
# by position, or under a name no argument has, lands in `...` and is
# refused here, named as it was written.
check_dots_empty <- function(fun, last_positional, ...) {
  n <- ...length()
  if (n == 0L) return(invisible())
  written <- as.list(substitute(list(...)))[-1L]
  label <- names(written)[1L]
  text <- paste(deparse(written[[1L]], width.cutoff = 60L, nlines = 1L), collapse = "")
  if (!is.null(label) && !is.na(label) && nzchar(label)) {
    stop_argument("...", "be empty",
                  sprintf("`%s = %s`: `%s()` has no argument `%s`", label, text, fun, label))
  }
  arguments <- names(formals(sys.function(-1L)))
  named <- arguments[-seq_len(match("...", arguments))]
  stop_argument("...", sprintf("be empty: the arguments after `%s` are given by name (%s)",
                               last_positional, paste0("`", named, " = `", collapse = ", ")),
                sprintf("`%s` given by position", text))
}
