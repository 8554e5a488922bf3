#pragma once
// What every package shares: errors, JSON, text, network values, files and running programs.

#include "comum/arquivos.hpp"
#include "comum/erro.hpp"
#include "comum/executor.hpp"
#include "comum/json.hpp"
#include "comum/rede.hpp"
#include "comum/registro.hpp"
#include "comum/texto.hpp"
