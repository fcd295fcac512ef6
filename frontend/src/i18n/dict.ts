// The two dictionaries: identical shape, leaves are texts with {{name}} placeholders.
export type Dict = { [key: string]: string | Dict };

export const en = {
  "nav": {
    "home": "Home",
    "locations": "Locations",
    "profile": "Profile"
  },
  "login": {
    "subtitle": "Secure. Fast. Private.",
    "email": "Email",
    "password": "Password",
    "button": "Log In",
    "failed": "Login failed",
    "networkError": "Connection problem. Check your internet and try again.",
    "retry": "Try again",
    "twoFA": {
      "title": "Two-factor authentication",
      "emailCode": "Email code",
      "authApp": "Authenticator app",
      "appHint": "Enter the code from your authenticator app",
      "emailHint": "Enter the code sent to your email",
      "codeSent": "Code sent to your email",
      "resendIn": "Resend in {{sec}}s",
      "resend": "Resend code",
      "sending": "Sending...",
      "verify": "Verify",
      "back": "Back to login",
      "failed": "Verification failed"
    }
  },
  "main": {
    "tapToConnect": "Tap to connect",
    "connecting": "Connecting...",
    "connected": "Connected",
    "disconnecting": "Disconnecting...",
    "connectionError": "Connection error",
    "unknown": "Unknown",
    "duration": "DURATION",
    "selectLocation": "Select a location from the Locations tab",
    "selectLocationFirst": "Please select a location first",
    "disconnectFailed": "Disconnect failed",
    "connectionFailed": "Connection failed",
    "serverNoResponse": "The VPN server does not respond",
    "serverStoppedResponding": "The VPN server stopped responding",
    "ip": "IP",
    "checkingIP": "Checking...",
    "dnsProtected": "DNS Protected",
    "dnsCheckFailed": "DNS check failed"
  },
  "resilience": {
    "reconnecting": "Reconnecting...",
    "reconnectFailed": "Reconnect failed: {{reason}}",
    "triesLeft": "Tries left: {{n}}",
    "blocked": "Traffic is blocked until the VPN is back or you disconnect",
    "disconnect": "Disconnect",
    "autoReconnect": "Auto reconnect",
    "autoReconnectDesc": "Reconnect by itself if VPN drops"
  },
  "locations": {
    "title": "Locations",
    "search": "Search...",
    "retry": "Retry",
    "noLocations": "No locations found",
    "pinned": "Pinned",
    "allLocations": "All locations",
    "unpin": "Unpin",
    "pin": "Pin",
    "loadFailed": "Oops! Failed to load locations. Please try again",
    "addServer": "Add server",
    "customServers": "Custom servers",
    "deleteServer": "Delete",
    "addServerModal": {
      "title": "Add server",
      "connectionString": "Connection string",
      "connectionStringPlaceholder": "vless://...",
      "serverName": "Server name",
      "serverNamePlaceholder": "My server",
      "paste": "Paste",
      "save": "Save",
      "cancel": "Cancel",
      "invalidLink": "Invalid VLESS connection string"
    }
  },
  "profile": {
    "account": "Account",
    "email": "Email",
    "subscription": "Subscription",
    "balance": "Balance",
    "buySubscription": "Buy subscription",
    "extend": "Extend",
    "vpnSettings": "Settings",
    "killSwitch": "Kill Switch",
    "killSwitchDesc": "Block internet if VPN drops",
    "appName": "NUO VPN for {{platform}}",
    "version": "Version {{version}}",
    "help": "Help",
    "logout": "Logout",
    "loggingOut": "Logging out...",
    "trial": "Trial",
    "active": "Active",
    "activeTill": "till {{date}}",
    "expired": "Expired",
    "theme": "Theme",
    "themeDark": "Dark",
    "themeLight": "Light",
    "themeSystem": "System"
  },
  "leakTest": {
    "title": "Leak test",
    "desc": "Check that nothing gets past the tunnel",
    "run": "Run",
    "running": "Testing... this takes a few seconds",
    "again": "Run again",
    "close": "Close",
    "exitAddress": "Exit address",
    "servicesDisagree": "services disagree",
    "resolversSeen": "Resolvers seen",
    "dns": "DNS",
    "throughTunnel": "Through the tunnel",
    "outsideTunnel": "Outside the tunnel",
    "ipv6Open": "Open",
    "ipv6Blocked": "Blocked by NUO VPN",
    "ipv6None": "No IPv6",
    "on": "On",
    "off": "Off",
    "blocking": "blocking traffic",
    "unknown": "Unknown",
    "none": "None",
    "verdict": {
      "clean": "No leaks found",
      "dnsLeak": "Leak found: DNS goes outside the tunnel",
      "ipv6Open": "Leak found: IPv6 is open",
      "dnsAndIPv6Leak": "Leaks found: DNS goes outside the tunnel and IPv6 is open",
      "notConnected": "Not connected: your traffic is not protected",
      "blocked": "Not connected: the kill switch is blocking all traffic",
      "noExitAddress": "Could not determine the exit address",
      "failed": "The leak test could not run"
    }
  },
  "language": {
    "label": "Language"
  },
  "diagnostics": {
    "save": "Save diagnostics",
    "saving": "Saving...",
    "saved": "Saved to {{path}}",
    "failed": "Could not save the diagnostics"
  },
  "update": {
    "title": "Update available",
    "message": "Version {{version}} is ready to install.",
    "button": "Update now",
    "dismiss": "Remind me tomorrow",
    "installing": "Installing...",
    "failed": "Update failed. Try again later."
  },
  "a11y": {
    "minimise": "Minimise",
    "close": "Close",
    "power": "VPN connection",
    "disconnected": "Disconnected",
    "switchLanguage": "EN / RU: switch to Russian",
    "loading": "Loading"
  }
} satisfies Dict;

export const ru: Dict = {
  "nav": {
    "home": "Главная",
    "locations": "Локации",
    "profile": "Профиль"
  },
  "login": {
    "subtitle": "Безопасно. Быстро. Приватно.",
    "email": "Эл. почта",
    "password": "Пароль",
    "button": "Войти",
    "failed": "Ошибка входа",
    "networkError": "Проблема с подключением. Проверьте интернет и попробуйте снова.",
    "retry": "Попробовать снова",
    "twoFA": {
      "title": "Двухфакторная аутентификация",
      "emailCode": "Код из почты",
      "authApp": "Приложение-аутентификатор",
      "appHint": "Введите код из приложения-аутентификатора",
      "emailHint": "Введите код, отправленный на вашу почту",
      "codeSent": "Код отправлен на почту",
      "resendIn": "Повторить через {{sec}}с",
      "resend": "Отправить код повторно",
      "sending": "Отправка...",
      "verify": "Подтвердить",
      "back": "Назад ко входу",
      "failed": "Ошибка проверки"
    }
  },
  "main": {
    "tapToConnect": "Нажмите для подключения",
    "connecting": "Подключение...",
    "connected": "Подключено",
    "disconnecting": "Отключение...",
    "connectionError": "Ошибка подключения",
    "unknown": "Неизвестно",
    "duration": "ДЛИТЕЛЬНОСТЬ",
    "selectLocation": "Выберите локацию на вкладке «Локации»",
    "selectLocationFirst": "Сначала выберите локацию",
    "disconnectFailed": "Ошибка отключения",
    "connectionFailed": "Ошибка подключения",
    "serverNoResponse": "VPN-сервер не отвечает",
    "serverStoppedResponding": "VPN-сервер перестал отвечать",
    "ip": "IP",
    "checkingIP": "Проверка...",
    "dnsProtected": "DNS защищён",
    "dnsCheckFailed": "Проверка DNS не удалась"
  },
  "resilience": {
    "reconnecting": "Переподключение...",
    "reconnectFailed": "Переподключение не удалось: {{reason}}",
    "triesLeft": "Осталось попыток: {{n}}",
    "blocked": "Трафик заблокирован, пока VPN не восстановится или вы не отключитесь",
    "disconnect": "Отключиться",
    "autoReconnect": "Автопереподключение",
    "autoReconnectDesc": "Переподключаться при разрыве VPN"
  },
  "locations": {
    "title": "Локации",
    "search": "Поиск...",
    "retry": "Повторить",
    "noLocations": "Локации не найдены",
    "pinned": "Закреплённые",
    "allLocations": "Все локации",
    "unpin": "Открепить",
    "pin": "Закрепить",
    "loadFailed": "Упс! Не удалось загрузить локации. Попробуйте ещё раз",
    "addServer": "Добавить сервер",
    "customServers": "Свои серверы",
    "deleteServer": "Удалить",
    "addServerModal": {
      "title": "Добавить сервер",
      "connectionString": "Строка подключения",
      "connectionStringPlaceholder": "vless://...",
      "serverName": "Имя сервера",
      "serverNamePlaceholder": "Мой сервер",
      "paste": "Вставить",
      "save": "Сохранить",
      "cancel": "Отмена",
      "invalidLink": "Неверная строка подключения VLESS"
    }
  },
  "profile": {
    "account": "Аккаунт",
    "email": "Эл. почта",
    "subscription": "Подписка",
    "balance": "Баланс",
    "buySubscription": "Купить подписку",
    "extend": "Продлить",
    "vpnSettings": "Настройки",
    "killSwitch": "Kill Switch",
    "killSwitchDesc": "Блокировать интернет при разрыве VPN",
    "appName": "NUO VPN для {{platform}}",
    "version": "Версия {{version}}",
    "help": "Помощь",
    "logout": "Выйти",
    "loggingOut": "Выход...",
    "trial": "Пробный период",
    "active": "Активна",
    "activeTill": "до {{date}}",
    "expired": "Истекла",
    "theme": "Тема",
    "themeDark": "Тёмная",
    "themeLight": "Светлая",
    "themeSystem": "Системная"
  },
  "leakTest": {
    "title": "Проверка утечек",
    "desc": "Убедиться, что трафик не идёт мимо туннеля",
    "run": "Запустить",
    "running": "Проверка... это займёт несколько секунд",
    "again": "Повторить",
    "close": "Закрыть",
    "exitAddress": "Внешний адрес",
    "servicesDisagree": "сервисы расходятся",
    "resolversSeen": "Видимые DNS-серверы",
    "dns": "DNS",
    "throughTunnel": "Через туннель",
    "outsideTunnel": "В обход туннеля",
    "ipv6Open": "Открыт",
    "ipv6Blocked": "Заблокирован NUO VPN",
    "ipv6None": "Нет IPv6",
    "on": "Вкл.",
    "off": "Выкл.",
    "blocking": "трафик заблокирован",
    "unknown": "Неизвестен",
    "none": "Нет",
    "verdict": {
      "clean": "Утечек не найдено",
      "dnsLeak": "Найдена утечка: DNS-запросы идут в обход туннеля",
      "ipv6Open": "Найдена утечка: IPv6 открыт",
      "dnsAndIPv6Leak": "Найдены утечки: DNS-запросы идут в обход туннеля, IPv6 открыт",
      "notConnected": "Нет подключения: ваш трафик не защищён",
      "blocked": "Нет подключения: Kill Switch блокирует весь трафик",
      "noExitAddress": "Не удалось определить внешний адрес",
      "failed": "Не удалось выполнить проверку"
    }
  },
  "language": {
    "label": "Язык"
  },
  "diagnostics": {
    "save": "Сохранить диагностику",
    "saving": "Сохранение...",
    "saved": "Сохранено: {{path}}",
    "failed": "Не удалось сохранить диагностику"
  },
  "update": {
    "title": "Доступно обновление",
    "message": "Версия {{version}} готова к установке.",
    "button": "Обновить сейчас",
    "dismiss": "Напомнить завтра",
    "installing": "Установка...",
    "failed": "Ошибка обновления. Попробуйте позже."
  },
  "a11y": {
    "minimise": "Свернуть",
    "close": "Закрыть",
    "power": "VPN-подключение",
    "disconnected": "Отключено",
    "switchLanguage": "EN / RU: переключить на английский",
    "loading": "Загрузка"
  }
};

export const dictionaries: Record<"en" | "ru", Dict> = { en, ru };
