# Objects that R's own constructors refuse to make, as they arrive from a
# damaged file or from C code: a vector whose dim attribute says anything at
# all. The attribute is stored under another name and renamed in the
# serialized form, so nothing checks it on the way in. Never print one.
damaged_matrix <- function(values, dims) {
  carrier <- values
  attr(carrier, "dmx") <- dims
  bytes <- serialize(carrier, NULL, ascii = TRUE)
  text <- rawToChar(bytes)
  unserialize(charToRaw(sub("\ndmx\n", "\ndim\n", text, fixed = TRUE)))
}
