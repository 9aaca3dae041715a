// Everything a view needs from the UI layer.
#pragma once

#include "ui/action.hpp"
#include "ui/app.hpp"
#include "ui/element.hpp"
#include "ui/entity.hpp"
#include "ui/executor.hpp"
#include "ui/paint.hpp"
#include "ui/style.hpp"
#include "ui/text.hpp"
#include "ui/window.hpp"
