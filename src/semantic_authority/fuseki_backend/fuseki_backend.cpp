#include "semantic_authority/fuseki_backend/vocabulary.hpp"
