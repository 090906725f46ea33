# The one place that reads future's private fields. future offers no public
# way from a future to the worker running it; the waiting for a finished
# chunk (finished_among()) and the messages naming a worker use it, and
# both work without it, only slower and less precise.

# The plan's cluster node that runs a future (multisession and cluster
# plans), or NULL for any other kind of future. future offers no public way
# to it, so this is the one place that reads its private fields: a
# ClusterFuture is an environment holding `node` (the number of the node
# running it) and the cluster, a list of nodes, as `workers` (future 1.31)
# or as `workers` of its `backend` environment (future 1.80); a socket node
# keeps its connection in `$con` and its host in `$host`. Should future
# move them again, this returns NULL: finished_among() then asks every busy
# worker each millisecond and the messages name a worker by its process
# only; the results stay the same, so test-worker-socket.R and
# test-workers.R fail to say so.
worker_node <- function(f) {
  if (!inherits(f, "ClusterFuture")) return(NULL)
  workers <- get0("workers", envir = f, inherits = FALSE)
  backend <- get0("backend", envir = f, inherits = FALSE)
  if (is.null(workers) && is.environment(backend)) workers <- get0("workers", envir = backend, inherits = FALSE)
  node <- get0("node", envir = f, inherits = FALSE)
  if (!is.list(workers) || !is.numeric(node) || length(node) != 1L || is.na(node) ||
      node < 1 || node > length(workers) || !is.list(workers[[node]])) {
    return(NULL)
  }
  workers[[node]]
}

# The socket to the worker that runs a future, or NULL.
worker_socket <- function(f) {
  con <- worker_node(f)$con
  if (inherits(con, "sockconn")) con else NULL
}

# The host the plan gave the worker of a future, or NULL.
worker_host <- function(f) {
  host <- worker_node(f)$host
  if (is.character(host) && length(host) == 1L) as.vector(host) else NULL
}
