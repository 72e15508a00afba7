#include "NeuroProject/TypeTables.h"

SNeuronTypeTables NeuronTypeTables;
