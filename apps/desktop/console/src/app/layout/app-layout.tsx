import { NavLink, Navigate, Outlet } from 'react-router';
import { useTranslation } from 'react-i18next';
import logoUrl from '@/assets/logo.svg';
import { decodeTokenPayload } from '@/lib/session/jwt';
import { isSignedIn, mirrorScopes, readMirrorRecord } from '@/lib/session/session-mirror';
import { useMirrorVersion } from '@/lib/session/use-mirror-version';
import { visibleNavigation, type NavGroup } from '@/features/navigation/nav-items';
import { VersionBadge } from '@/features/version/version-badge';
import { AvatarMenu } from './avatar-menu';

function NavGroupView({ group }: { group: NavGroup }) {
  const { t } = useTranslation('nav');
  return (
    <div className="nav-group" data-group={group.key}>
      <div className="nav-group-label">{t(`groups.${group.key}`, group.label)}</div>
      {group.sections.map((section) => (
        <div className="nav-section" key={section.key}>
          {section.title && <div className="nav-section-title">{t(`sections.${section.key}`, section.title)}</div>}
          {section.items.map((item) => (
            <NavLink key={item.path} to={item.path} className="nav-item">
              {t(`items.${item.key}`, item.title)}
            </NavLink>
          ))}
        </div>
      ))}
    </div>
  );
}

/** The frame of every signed-in page; visitors go to the sign-in page. */
export function AppLayout() {
  useMirrorVersion();
  if (!isSignedIn()) return <Navigate to="/login" replace />;
  const groups = visibleNavigation(mirrorScopes(readMirrorRecord(), decodeTokenPayload));
  return (
    <div className="layout">
      <nav className="rail" aria-label="主导航">
        <div className="brand">
          <img src={logoUrl} alt="" width={28} height={28} />
          <span>赋码中台</span>
        </div>
        <div className="rail-main">
          {groups.filter((g) => g.placement === 'main').map((g) => (
            <NavGroupView key={g.key} group={g} />
          ))}
        </div>
        <div className="rail-foot">
          {groups.filter((g) => g.placement === 'foot').map((g) => (
            <NavGroupView key={g.key} group={g} />
          ))}
        </div>
      </nav>
      <div className="workspace">
        <header className="topbar">
          <VersionBadge />
          <AvatarMenu />
        </header>
        <main className="content">
          <Outlet />
        </main>
      </div>
    </div>
  );
}
