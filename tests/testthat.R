library(testthat)
library(Varnholt)

test_check("Varnholt")
