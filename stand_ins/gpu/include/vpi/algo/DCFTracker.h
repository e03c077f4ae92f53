// DCF tracker: one discriminative correlation filter per object of a payload, learnt from the
// object's patches (crop scaler) and used to find it again in the next frame's patches.
//
// Our layer runs a CPU correlation filter per object on the luma patches (MOSSE-style: log
// intensities, cosine window, Gaussian label, regularised Fourier-domain filter). The update
// starts a filter for a NEW object (and marks it TRACKED) and blends the others at the record's
// filterLR. Localisation moves each box by the response peak (sub-pixel) and reports TRACKED,
// SHADOW_TRACKED for a weak peak or LOST, by the peak-to-sidelobe ratio of the response.
#pragma once

#include <stdint.h>

#include "../Array.h"
#include "../Image.h"
#include "../Payload.h"
#include "../Status.h"
#include "../Types.h"

typedef struct {
  float x, y, width, height;
} VPIAxisAlignedBoundingBoxF32;

typedef enum {
  VPI_TRACKING_STATE_LOST = 0,
  VPI_TRACKING_STATE_NEW = 1,
  VPI_TRACKING_STATE_TRACKED = 2,
  VPI_TRACKING_STATE_SHADOW_TRACKED = 3,
} VPITrackingState;

// One tracked object (40 bytes).
typedef struct {
  VPIAxisAlignedBoundingBoxF32 bbox;
  int32_t state;                 // VPITrackingState
  int32_t seqIndex;              // sequence (frame) of the object; negative: an unused entry
  float filterLR;                // learning rate of the filter update
  float filterChannelWeightsLR;  // learning rate of channel weights (one channel here: unused)
  void* userData;
} VPIDCFTrackedBoundingBox;

typedef enum {
  VPI_DCFTRACKER_USE_HOG = 1 << 0,
  VPI_DCFTRACKER_USE_COLORNAMES = 1 << 1,
} VPIDCFTrackerCreationFlag;

// Creation parameters (20 bytes). Accepted and checked; the CPU filter works on the luma patch
// whatever the feature choice.
typedef struct {
  int32_t flags;             // VPIDCFTrackerCreationFlag bits
  int32_t featurePatchSize;  // feature cells per patch side
  int32_t hogCellSize;       // pixels per feature cell
  int32_t reserved[2];
} VPIDCFTrackerCreationParams;

// Per-submission parameters of the CPU filter.
typedef struct {
  float labelSigma;        // width of the Gaussian training label, patch pixels
  float regularization;    // filter denominator term, relative to the mean patch energy
  float trackedPeakRatio;  // peak-to-sidelobe ratio at or above which an object is TRACKED
  float shadowPeakRatio;   // at or above (and below tracked): SHADOW_TRACKED; below: LOST
} VPIDCFTrackerParams;

#ifdef __cplusplus
extern "C" {
#endif

VPIStatus vpiInitDCFTrackerCreationParams(VPIDCFTrackerCreationParams* params);
VPIStatus vpiCreateDCFTracker(uint64_t backends, int32_t maxNumSequences, int32_t maxNumObjects,
                              const VPIDCFTrackerCreationParams* params, VPIPayload* payload);
VPIStatus vpiInitDCFTrackerParams(VPIDCFTrackerParams* params);
// Finds every enabled object of inObjects in its patch and writes the moved records, with their
// new state, to outObjects (same count). featureMaskingWindow, outCorrelationResponses and
// outMaxCorrelationResponses must be NULL here.
VPIStatus vpiSubmitDCFTrackerLocalizeBatch(VPIStream stream, uint64_t backend, VPIPayload payload,
                                           const int32_t* enabledSequences, int32_t numSequences,
                                           VPIImage featureMaskingWindow, VPIImage inPatches,
                                           VPIArray inObjects, VPIArray outObjects,
                                           VPIImage outCorrelationResponses,
                                           VPIArray outMaxCorrelationResponses,
                                           const VPIDCFTrackerParams* params);
// Trains the filter of every enabled object from its patch; the masking windows must be NULL.
VPIStatus vpiSubmitDCFTrackerUpdateBatch(VPIStream stream, uint64_t backend, VPIPayload payload,
                                         const int32_t* enabledSequences, int32_t numSequences,
                                         VPIImage featureMaskingWindow, VPIImage modelMaskingWindow,
                                         VPIImage inPatches, VPIArray trackedObjects,
                                         const VPIDCFTrackerParams* params);

#ifdef __cplusplus
}
#endif
