#pragma once
// What every package shares: errors, JSON, text, files and running programs.

#include "comum/arquivos.hpp"
#include "comum/erro.hpp"
#include "comum/executor.hpp"
#include "comum/json.hpp"
#include "comum/registro.hpp"
#include "comum/texto.hpp"
