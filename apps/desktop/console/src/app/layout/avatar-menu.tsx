import { useEffect, useRef, useState, type ChangeEvent } from 'react';
import { useNavigate } from 'react-router';
import { useToast } from '@/components/toast';
import { rejectionText } from '@/lib/native-bridge';
import { signOut } from '@/features/session/sign-out';
import { readMirrorRecord } from '@/lib/session/session-mirror';
import { avatarUrl, storeAvatarUrl, userName } from '@/lib/session/user-display';

const MAX_AVATAR_BYTES = 256 * 1024;

export function AvatarMenu() {
  const [open, setOpen] = useState(false);
  const [avatar, setAvatar] = useState(avatarUrl);
  const fileInput = useRef<HTMLInputElement>(null);
  const box = useRef<HTMLDivElement>(null);
  const navigate = useNavigate();
  const toast = useToast();
  const name = userName(readMirrorRecord());

  useEffect(() => {
    if (!open) return;
    const onPointer = (event: MouseEvent) => {
      if (!box.current?.contains(event.target as Node)) setOpen(false);
    };
    const onKey = (event: KeyboardEvent) => {
      if (event.key === 'Escape') setOpen(false);
    };
    document.addEventListener('mousedown', onPointer);
    document.addEventListener('keydown', onKey);
    return () => {
      document.removeEventListener('mousedown', onPointer);
      document.removeEventListener('keydown', onKey);
    };
  }, [open]);

  const go = (path: string) => {
    setOpen(false);
    navigate(path);
  };

  const onAvatarFile = (event: ChangeEvent<HTMLInputElement>) => {
    const file = event.target.files?.[0];
    event.target.value = '';
    if (!file) return;
    if (!file.type.startsWith('image/') || file.size > MAX_AVATAR_BYTES) {
      toast('头像需为不超过 256 KB 的图片', 'error');
      return;
    }
    const reader = new FileReader();
    reader.onload = () => {
      const url = String(reader.result);
      storeAvatarUrl(url);
      setAvatar(url);
    };
    reader.readAsDataURL(file);
  };

  const onSignOut = () => {
    setOpen(false);
    signOut('/').catch((error) => toast(`退出失败，请重试: ${rejectionText(error)}`, 'error'));
  };

  return (
    <div className="avatar-menu" ref={box}>
      <button type="button" className="avatar-button" aria-haspopup="menu" aria-expanded={open} onClick={() => setOpen(!open)}>
        {avatar ? <img src={avatar} alt="" className="avatar-img" /> : <span className="avatar-initial">{(name || '?').slice(0, 1)}</span>}
        <span className="avatar-name">{name}</span>
      </button>
      {open && (
        <div role="menu" className="menu">
          <button role="menuitem" type="button" onClick={() => go('/personal-settings')}>
            个人设置
          </button>
          <button role="menuitem" type="button" onClick={() => go('/dashboard')}>
            总览
          </button>
          <button role="menuitem" type="button" onClick={() => fileInput.current?.click()}>
            更换头像
          </button>
          <button role="menuitem" type="button" className="danger" onClick={onSignOut}>
            退出登录
          </button>
        </div>
      )}
      <input ref={fileInput} type="file" accept="image/*" hidden onChange={onAvatarFile} />
    </div>
  );
}
