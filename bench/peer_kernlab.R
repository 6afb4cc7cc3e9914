# Peer driver: R kernlab's relevance vector machine on the benchmark files.
#   Rscript peer_kernlab.R TRAIN TEST WIDTH
# Regression only (kernlab's rvm has no classification): rvm() with the
# rbfdot kernel, sigma = 1 / WIDTH^2 (the same exp(-|x-y|^2/w^2) as the gauss
# kernel), and kernlab's defaults otherwise. Prints one line
#   RESULT <seconds> <relevant vectors> <test error>
# where the seconds cover training and the prediction of the test file (not
# starting R, loading kernlab or reading the files) and the test error is
# the RMSE against the test targets.
args <- commandArgs(trailingOnly = TRUE)
if (length(args) != 3) {
  cat("usage: Rscript peer_kernlab.R train test width\n", file = stderr())
  quit(status = 2)
}
suppressPackageStartupMessages(library(kernlab))

# The sample file format: per sample the target, the feature count and the
# features, all whitespace-separated.
readSamples <- function(path) {
  v <- scan(path, what = double(), quiet = TRUE)
  targets <- numeric(0)
  rows <- list()
  pos <- 1
  while (pos <= length(v)) {
    count <- v[pos + 1]
    targets <- c(targets, v[pos])
    rows[[length(rows) + 1]] <- v[seq.int(pos + 2, length.out = count)]
    pos <- pos + 2 + count
  }
  list(x = do.call(rbind, rows), y = targets)
}

train <- readSamples(args[1])
test <- readSamples(args[2])
width <- as.numeric(args[3])

start <- proc.time()[["elapsed"]]
model <- rvm(train$x, train$y, type = "regression", kernel = "rbfdot",
             kpar = list(sigma = 1 / width^2))
predicted <- predict(model, test$x)
seconds <- proc.time()[["elapsed"]] - start
rmse <- sqrt(mean((predicted - test$y)^2))
cat(sprintf("RESULT %.6f %d %.6g\n", seconds, length(RVindex(model)), rmse))
