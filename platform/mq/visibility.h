// Marks what the MQ libraries export; everything else stays inside them.
#pragma once

#define PLR_MQ_API __attribute__((visibility("default")))
