"""The statistics of the benchmark's tables: quantiles and the summary of a
set of runs (median, p10, p90, quartiles, minimum)."""

import statistics


def quantile(values, q):
    ordered = sorted(values)
    if len(ordered) == 1:
        return ordered[0]
    position = q * (len(ordered) - 1)
    low = int(position)
    high = min(low + 1, len(ordered) - 1)
    return ordered[low] + (ordered[high] - ordered[low]) * (position - low)


def summary(values):
    return {'median': statistics.median(values), 'p10': quantile(values, 0.10),
            'p90': quantile(values, 0.90), 'q1': quantile(values, 0.25),
            'q3': quantile(values, 0.75), 'min': min(values), 'n': len(values)}
