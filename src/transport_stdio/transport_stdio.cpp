#include "transport_stdio/transport_stdio.hpp"
