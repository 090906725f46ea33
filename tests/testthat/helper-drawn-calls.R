# Every graphics call a plot made, in order, read back from the device's
# display list: the routine's name and its arguments as drawn (after
# recycling by the R function).
drawn_calls <- function(code) {
  grDevices::pdf(NULL, width = 7, height = 7)
  on.exit(grDevices::dev.off())
  grDevices::dev.control("enable")
  force(code)
  lapply(grDevices::recordPlot()[[1L]], function(item) {
    call <- as.list(item[[2L]])
    routine <- call[[1L]]
    list(name = if (is.list(routine) && !is.null(routine$name)) routine$name else NA_character_,
         args = call[-1L])
  })
}

# The calls of one graphics routine among them.
calls_named <- function(calls, name) Filter(function(call) identical(call$name, name), calls)
