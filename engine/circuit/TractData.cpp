#include "circuit/TractData.h"

STractData TractData = {};
