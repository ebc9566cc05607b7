import i18next from 'i18next';
import HttpBackend from 'i18next-http-backend';
import { initReactI18next } from 'react-i18next';

export const NAMESPACES = ['common', 'nav', 'auth', 'errors', 'pontal', 'enterpriseAdmin'] as const;

/**
 * The interface is Chinese only. Namespaces without a file fall back to the
 * Chinese default texts that each `t` call carries.
 */
export function initI18n(): Promise<unknown> {
  return i18next
    .use(HttpBackend)
    .use(initReactI18next)
    .init({
      lng: 'zh-CN',
      fallbackLng: 'zh-CN',
      supportedLngs: ['zh-CN'],
      load: 'currentOnly',
      ns: [...NAMESPACES],
      defaultNS: 'common',
      backend: { loadPath: '/locales/{{lng}}/{{ns}}.json' },
      interpolation: { escapeValue: false },
      react: { useSuspense: false },
      returnEmptyString: false,
    })
    .catch(() => undefined);
}
