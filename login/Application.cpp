#include "login/Application.h"

namespace Application {

QString& g_strPropsString() {
    static QString s;
    return s;
}

QString& g_strConnString() {
    static QString s;
    return s;
}

}  // namespace Application
