#pragma once

// Queue sizes and the statistics hand-over of a library run; lowered for long reads.
extern unsigned long ANNOTATOR_UPDATE_READ_COUNT_THRESHOLD;
extern unsigned long VALID_READS_WRITE_QUEUE_THRESHOLD;
extern unsigned long PASS3_READS_WRITE_QUEUE_THRESHOLD;

void useLongReadThresholds();
