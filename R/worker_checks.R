# What decides the bits of a result, checked on each worker of a split call.
#
# A split call promises the bits of the process it is called from. Every
# entry is a sum of 1 / exp(S * (2 * kernel_factor)), so two processes give
# the same bits when they run the same code with the same exp, the same
# rounding of sums, products and square roots (no contraction into fused
# multiply-adds), and the same choice of NaN when both operands are NaN. The
# fingerprint tests each of these directly: the C library's exp on a fixed
# set of arguments over its whole range, the routine itself on a tiny
# fixture that goes down its exact and cut-off paths with NA and NaN in
# both operand orders, and the package version. A worker whose fingerprint
# differs from this process's is given no work (unless the user accepts it,
# options(Varnholt.accept_foreign_bits = TRUE)), and the call says so once
# per worker process.

# Verdicts of this session, by worker process, and this process's own
# fingerprint, computed once (on a worker too).
worker_checks <- new.env(parent = emptyenv())

# 4096 arguments: the whole range of exp with a finite nonzero result
# (subnormal results below -708.4, the largest ones just below 709.78), the
# exponents edge sums mostly meet (0 to 60, densely), and tiny arguments,
# where the result is 1 or next to it. Made by IEEE operations only, so
# every process with the same arithmetic makes the same arguments.
fingerprint_exp_arguments <- function() {
  c(seq(-745.1, 709.7, length.out = 1024),
    seq(-745.13, -708.4, length.out = 512),
    709.78 - (0:255) * 2^-10,
    (0:1791) * (60 / 1791) + (0:1791) * 2^-40,
    2^-(1:256) * c(1, -1),
    (1:256) / 7)
}

# A tiny fixture for the routine: three coordinates, NA and NaN in the
# same coordinate of members of two groups (NA - NaN and NaN - NA both
# occur, in both groups' orders), one group far enough to be cut off, a
# representative that is no member, and kernel factors of a wide range.
fingerprint_fixture <- function() {
  x <- matrix((1:60 * 0.7310585786300049) %% 2.3, 20, 3)
  x[16:20, ] <- x[16:20, ] + 40
  x[3, 1] <- NA
  x[7, 1] <- NaN
  x[9, 2] <- NaN
  x[12, 2] <- NA
  groups <- list(list(1L, 1:5), list(6L, 6:10), list(11L, c(11:15, 2L)), list(16L, 16:20), list(4L, 17:19))
  list(points = x, groups = groups)
}

# The bits that decide results here: exp's results, the routine's on the
# fixture (cut-off scales that cut off the far group and none, two kernel
# factors), R's own NA - NaN and NaN - NA, and the package version.
bits_fingerprint <- function() {
  if (!is.null(worker_checks$own)) return(worker_checks$own)
  arguments <- fingerprint_exp_arguments()
  f <- fingerprint_fixture()
  routine <- lapply(list(c(0.5, 2), c(1e9, 0.03125)), function(s) {
    edge_sum_routine(f$points, f$groups, s[[2L]], s[[1L]], 4)
  })
  values <- exp(arguments)
  own <- list(exp = bits_digest(values), routine = bits_digest(c(unlist(routine), NA_real_ - NaN, NaN - NA_real_)),
              version = as.character(utils::packageVersion("Varnholt")),
              exp_values = values,
              worker = paste0(Sys.info()[["nodename"]], ", pid ", Sys.getpid()),
              platform = paste(R.version$platform, R.version.string))
  worker_checks$own <- own
  own
}

# A digest of the doubles' bits (NA and NaN apart, the signs of zeros too).
bits_digest <- function(values) {
  file <- tempfile("bits")
  on.exit(unlink(file), add = TRUE)
  writeBin(as.double(values), file)
  unname(tools::md5sum(file))
}

# What a chunk carries to its worker: this process's digests, and whether
# the user accepts other bits.
expected_bits <- function() {
  own <- bits_fingerprint()
  list(exp = own$exp, routine = own$routine, version = own$version,
       accept = isTRUE(getOption("Varnholt.accept_foreign_bits", FALSE)))
}

# On the worker: its own fingerprint against the expected one. Returns the
# worker's name and, when they differ, which parts differ, its exp values
# (for the message) and its platform.
worker_verdict <- function(expected) {
  own <- bits_fingerprint()
  parts <- c("exp", "routine", "version")
  differs <- parts[!vapply(parts, function(p) identical(own[[p]], expected[[p]]), NA)]
  verdict <- list(worker = own$worker, differs = differs)
  if (length(differs)) {
    verdict$exp_values <- own$exp_values
    verdict$version <- own$version
    verdict$platform <- own$platform
  }
  verdict
}

# In the main process: records a worker's verdict and, the first time its
# process is seen to differ, says so. `where` is the host the plan gave the
# worker (NULL when unknown). Returns TRUE when the worker may be used.
worker_admitted <- function(verdict, where = NULL) {
  if (!length(verdict$differs)) return(TRUE)
  accept <- isTRUE(getOption("Varnholt.accept_foreign_bits", FALSE))
  # Told once as refused and once as used, should the user change the option.
  key <- paste(verdict$worker, accept)
  if (is.null(worker_checks$told[[key]])) {
    if (is.null(worker_checks$told)) worker_checks$told <- list()
    worker_checks$told[[key]] <- TRUE
    message(foreign_bits_message(verdict, where, accept))
  }
  accept
}

# The worker as the plan knows it (its host) and as it knows itself.
worker_label <- function(verdict, where = NULL) {
  if (length(where) == 1L && nzchar(where)) paste0(where, " (", verdict$worker, ")") else verdict$worker
}

foreign_bits_message <- function(verdict, where, accept) {
  own <- bits_fingerprint()
  what <- character()
  if ("exp" %in% verdict$differs) {
    ours <- own$exp_values
    theirs <- verdict$exp_values
    apart <- !(is.na(ours) & is.na(theirs)) & !vapply(seq_along(ours), function(i) {
      identical(ours[[i]], theirs[[i]], num.eq = FALSE)
    }, NA)
    what <- c(what, sprintf("its C library's exp differs at %d of %d test arguments", sum(apart), length(ours)))
  }
  if ("routine" %in% verdict$differs) what <- c(what, "its arithmetic on a test fixture differs")
  if ("version" %in% verdict$differs) {
    what <- c(what, sprintf("it runs Varnholt %s, not %s", verdict$version, own$version))
  }
  paste0("Varnholt: the worker on ", worker_label(verdict, where), " gives other bits than this process: ", paste(what, collapse = "; "),
         " (", verdict$platform, ")",
         if (accept) {
           "; it is used since options(Varnholt.accept_foreign_bits = TRUE), and results it computed part of say so in attr(, \"foreign_bits\")"
         } else {
           "; it is given no work. options(Varnholt.accept_foreign_bits = TRUE) would use it"
         })
}

# Runs on a worker: its bits against the main process's, then the chunk
# (run_chunk(), R/chunk_payloads.R) unless they differ and the user does
# not accept that. Returns the verdict and the results (NULL when refused).
run_checked_chunk <- function(payload, progress, expected) {
  verdict <- worker_verdict(expected)
  if (length(verdict$differs) && !isTRUE(expected$accept)) return(list(verdict = verdict, results = NULL))
  list(verdict = verdict, results = run_chunk(payload, progress))
}
