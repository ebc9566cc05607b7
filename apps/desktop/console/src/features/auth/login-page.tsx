import { useState, useSyncExternalStore, type FormEvent } from 'react';
import { useTranslation } from 'react-i18next';
import { Navigate } from 'react-router';
import logoUrl from '@/assets/logo.svg';
import { onMirrorChange } from '@/lib/session/mirror-changes';
import { SESSION_EXPIRED, refusedRefreshToken } from '@/lib/session/refusal-memory';
import { isSignedIn } from '@/lib/session/session-mirror';
import { useMirrorVersion } from '@/lib/session/use-mirror-version';
import { signIn, signInFailureText } from './sign-in';
import { forgetSignIn, rememberSignIn, rememberedSignIns, type RememberedSignIn } from './remembered-sign-ins';
import { SSO_PROVIDERS, ssoAuthorizeUrl } from './sso';
import { updateSignInForm, useSignInForm } from './sign-in-form-state';

export function LoginPage() {
  const { t } = useTranslation('auth');
  const { company, username, busy, error } = useSignInForm();
  const setCompany = (value: string) => updateSignInForm({ company: value });
  const setUsername = (value: string) => updateSignInForm({ username: value });
  const setError = (value: string | null) => updateSignInForm({ error: value });
  const [password, setPassword] = useState('');
  const [remembered, setRemembered] = useState(rememberedSignIns);
  useMirrorVersion();
  // Set when the back-end refused the session's refresh token: the user signed out by expiry is told so.
  const expired = useSyncExternalStore(onMirrorChange, () => refusedRefreshToken() !== null);

  const submit = async (event: FormEvent) => {
    event.preventDefault();
    updateSignInForm({ busy: true, error: null });
    try {
      await signIn({ company, username, password });
      rememberSignIn({ company, username });
      window.location.assign('/');
    } catch (failure) {
      // The program's own rejection text is not for the user.
      updateSignInForm({ busy: false, error: signInFailureText(failure) });
    }
  };

  const pick = (entry: RememberedSignIn) => {
    setCompany(entry.company);
    setUsername(entry.username);
    setPassword('');
  };

  const forget = (entry: RememberedSignIn) => {
    forgetSignIn(entry);
    setRemembered(rememberedSignIns());
  };

  const sso = (provider: (typeof SSO_PROVIDERS)[number]['id']) => {
    if (!company.trim()) {
      setError(t('companyRequired', '请先填写公司名称'));
      return;
    }
    window.location.assign(ssoAuthorizeUrl(provider, company.trim(), window.location.origin));
  };

  // A session taken over from another program makes the form pointless; while
  // the form's own sign-in runs, that sign-in decides where the page goes.
  if (isSignedIn() && !busy) return <Navigate to="/" replace />;

  const notice = error ?? (expired && !busy ? SESSION_EXPIRED : null);

  return (
    <div className="login">
      <form className="login-card" onSubmit={submit} aria-label={t('title', '登录')}>
        <div className="login-brand">
          <img src={logoUrl} alt="" width={40} height={40} />
          <div>
            <h1>Dovrin Pontal</h1>
            <p>赋码中台</p>
          </div>
        </div>
        {remembered.length > 0 && (
          <div className="remembered">
            <div className="remembered-title">{t('remembered', '本机登录过的账号')}</div>
            {remembered.map((entry) => (
              <div className="remembered-entry" key={`${entry.company}/${entry.username}`}>
                <button type="button" onClick={() => pick(entry)}>
                  {entry.company} · {entry.username}
                </button>
                <button type="button" className="link" aria-label={t('forget', '移除')} onClick={() => forget(entry)}>
                  ×
                </button>
              </div>
            ))}
          </div>
        )}
        <label>
          {t('company', '公司名称')}
          <input name="company" value={company} onChange={(e) => setCompany(e.target.value)} required autoComplete="organization" />
        </label>
        <label>
          {t('username', '用户名')}
          <input name="username" value={username} onChange={(e) => setUsername(e.target.value)} required autoComplete="username" />
        </label>
        <label>
          {t('password', '密码')}
          <input
            name="password"
            type="password"
            value={password}
            onChange={(e) => setPassword(e.target.value)}
            required
            autoComplete="current-password"
          />
        </label>
        {notice && (
          <p className="form-error" role="alert">
            {notice}
          </p>
        )}
        <button type="submit" disabled={busy}>
          {busy ? t('signingIn', '登录中…') : t('signIn', '登录')}
        </button>
        <div className="sso">
          <span>{t('ssoTitle', '其他登录方式')}</span>
          {SSO_PROVIDERS.map((p) => (
            <button type="button" key={p.id} className="secondary" onClick={() => sso(p.id)}>
              {t(`sso.${p.id}`, p.label)}
            </button>
          ))}
        </div>
      </form>
    </div>
  );
}
