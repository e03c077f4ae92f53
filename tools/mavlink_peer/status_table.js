'use strict';
// The payload's 52 status publishers and the components of their records, for the status
// end-to-end run and the status flood benchmark.
const CAMERAS = [100, 101];
// [message id, components of its records]
const PUBLISHERS = [
  [259, CAMERAS], [260, CAMERAS], [261, CAMERAS], [262, CAMERAS], [265, [154]],
  [269, CAMERAS], [270, CAMERAS], [271, CAMERAS], [275, CAMERAS], [277, [101]],
  [280, [171]], [281, [171]], [283, [154]], [285, [154]],
  ...[65000, 65001, 65002, 65003, 65004, 65020, 65021,
    65100, 65101, 65102, 65103, 65104, 65105, 65106, 65107, 65108, 65109, 65110,
    65200, 65201, 65202, 65203, 65204, 65205, 65206,
    65600, 65601, 65700, 65800, 65801, 65802].map((id) => [id, [154]]),
  [65400, [100]], [65401, [100]], [65402, [100]],
  [65500, [101]], [65501, [101]], [65502, [101]], [65503, [101]],
];
// Nothing to send before the devices report (275 reports an idle camera then).
const NO_DATA = new Set([261, 265, 271, 285]);

module.exports = { PUBLISHERS, NO_DATA };
