#ifndef AURALITH_DIARIZATION_OFFLINE_CENTROID_LINKAGE_H
#define AURALITH_DIARIZATION_OFFLINE_CENTROID_LINKAGE_H

/* The complete centroid-linkage dendrogram of n points of dimension d
 * (row-major doubles), with Euclidean distances. No distance matrix is kept:
 * working memory is O(n·d), allocated per call and released before return.
 *
 * Writes n−1 rows of four doubles into `output`, one per merge in merge
 * order: smaller node, larger node, centroid distance, member count. Points
 * are nodes 0 … n−1; merge m creates node n+m. Heights may be non-monotone
 * (centroid linkage has inversions).
 *
 * Status: 0 success (also n = 0 or 1, nothing written); 1 null points or
 * output, or d = 0; 2 n or d ≥ 2^31; 3 outputCapacity < 4n−4; 4 working
 * memory unavailable; 5 a distance came out NaN or a working array failed;
 * 255 any other failure. Re-entrant. */

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

int32_t fastcluster_compute_centroid_linkage(const double* points, uint64_t n, uint64_t d, double* output,
                                             uint64_t outputCapacity);

#ifdef __cplusplus
}
#endif

#endif
