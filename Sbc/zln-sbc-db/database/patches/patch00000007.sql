/* Admission procedures that say what they do: a REGISTER over the
   registration limit is given status 7 where it is refused, and the one
   answer row of an admission that replaced nothing is told by a flag; the
   callers of FIND_ACCOUNT_SETTINGS read only the settings they use, and
   the PROC_NEW_* and PROC_AUTH_* procedures name the columns they pass on
   (the schema's procedures of the same names). Their results are
   unchanged. */
/* The admission of a REGISTER: the account it belongs to
   (FIND_ACCOUNT_SETTINGS), then, for an account that is authenticated
   (AUTHENTICATED 1) or needs no digest, its live session, authorised at
   once (status 2); an account that needs a digest and is not yet
   authenticated is only told (status 1, no session), so that the answer
   costs what an unknown account's (status 3) does. A request of no expiry
   (a removal or a query) binds nothing, whatever the limit: its session is
   made and archived at once as the client's removal (status 8). A new
   binding replaces the account's bindings at the same contact address
   (host, without regard to case, and port: where routing reaches them),
   which end as replaced, one answer row each with its id (REPLACED_ID); the
   limit counts the bindings at the account's other addresses only, so that
   a device registering again under a new Call-ID is counted once. Over the
   limit nothing changes (status 7, the password mode as the account holds
   it). */
CREATE OR ALTER PROCEDURE ADMIT_REGISTER_SESSION (
    IS_INCOMING SMALLINT, CID VARCHAR(1024), TR_ID INTEGER,
    REG_USER VARCHAR(256), REG_HOST VARCHAR(256), REG_PORT INTEGER, EXPIRE INTEGER,
    AUTHENTICATED SMALLINT)
RETURNS (
    SESS_ID BIGINT, AUTH_STATUS INTEGER, FUNC_STATUS INTEGER, PASSWD VARCHAR(256),
    PASSMODE INTEGER, REALM VARCHAR(256), ACC_DESC VARCHAR(512), ACC_TYPE INTEGER,
    EXPIRE_REAL INTEGER, ACC_ID INTEGER, REPLACED_ID BIGINT)
AS
DECLARE VARIABLE REG_LIMIT INTEGER;
DECLARE VARIABLE REG_COUNT INTEGER;
DECLARE VARIABLE DEL_RESULT INTEGER;
DECLARE VARIABLE REPLACED_ANY SMALLINT;
BEGIN
    SESS_ID = NULL; AUTH_STATUS = 3; FUNC_STATUS = 0; REPLACED_ID = NULL; REPLACED_ANY = 0;
    SELECT C.ACC_ID, C.ACC_DESC, C.ACC_TYPE, C.PASSWD, C.PASSMODE, C.REALM, C.EXPIRE_REAL,
           C.REG_LIMIT
      FROM FIND_ACCOUNT_SETTINGS(NULL, :TR_ID, :REG_USER, :REG_HOST, :REG_PORT, :EXPIRE) C
      INTO :ACC_ID, :ACC_DESC, :ACC_TYPE, :PASSWD, :PASSMODE, :REALM, :EXPIRE_REAL,
           :REG_LIMIT;
    IF (ACC_ID IS NOT NULL AND AUTHENTICATED = 0 AND PASSMODE <> 0) THEN
        AUTH_STATUS = 1;
    IF (ACC_ID IS NULL OR AUTH_STATUS = 1) THEN
    BEGIN
        SUSPEND;
        EXIT;
    END
    IF (REG_LIMIT IS NOT NULL AND COALESCE(EXPIRE, 1) > 0) THEN
    BEGIN
        SELECT COUNT(*) FROM TB_ACTIVE_SESSIONS S
         WHERE S.SES_ACC_ID = :ACC_ID AND S.SES_TYPE = 3
           AND (UPPER(S.FROM_HOST) IS DISTINCT FROM UPPER(:REG_HOST)
                OR S.FROM_PORT IS DISTINCT FROM :REG_PORT)
          PLAN (S INDEX (FK_TB_ACTIVE_SESSIONS_3))
          INTO :REG_COUNT;
        IF (REG_COUNT >= REG_LIMIT) THEN
        BEGIN
            /* Refused: the password mode is told as the account holds it. */
            AUTH_STATUS = 7;
            SELECT A.SECRET_MODE FROM TB_SIP_ACCOUNTS A WHERE A.ID = :ACC_ID INTO :PASSMODE;
            SUSPEND;
            EXIT;
        END
    END
    AUTH_STATUS = 2; FUNC_STATUS = 2;
    SESS_ID = NEXT VALUE FOR ACTIVE_SESSION_GEN;
    INSERT INTO TB_ACTIVE_SESSIONS
        (ID, IS_INCOMING, CID, SES_TYPE, SES_ACC_ID, TR_ID, ASTATUS, FSTATUS,
         OWNER_USER, FROM_HOST, FROM_PORT, EXPIRE, CREATE_TIME, UPDATE_TIME)
    VALUES
        (:SESS_ID, :IS_INCOMING, :CID, 3, :ACC_ID, :TR_ID, :AUTH_STATUS, :FUNC_STATUS,
         :REG_USER, :REG_HOST, :REG_PORT, :EXPIRE_REAL, CURRENT_TIMESTAMP, CURRENT_TIMESTAMP);
    IF (EXPIRE <= 0) THEN
    BEGIN
        AUTH_STATUS = 8;
        SELECT R.RESULT FROM PROC_DEL_SESSION(:SESS_ID, 0, 2, 'User successfully removed') R
          INTO :DEL_RESULT;
        SUSPEND;
        EXIT;
    END
    FOR SELECT S.ID FROM TB_ACTIVE_SESSIONS S
         WHERE S.SES_ACC_ID = :ACC_ID AND S.SES_TYPE = 3 AND S.ID <> :SESS_ID
           AND UPPER(S.FROM_HOST) IS NOT DISTINCT FROM UPPER(:REG_HOST)
           AND S.FROM_PORT IS NOT DISTINCT FROM :REG_PORT
          PLAN (S INDEX (FK_TB_ACTIVE_SESSIONS_3))
          INTO :REPLACED_ID
    DO
    BEGIN
        SELECT R.RESULT
          FROM PROC_DEL_SESSION(:REPLACED_ID, 0, 2, 'Registration replaced by a new one of its contact') R
          INTO :DEL_RESULT;
        REPLACED_ANY = 1;
        SUSPEND;
    END
    /* The admission's own row when it replaced nothing. */
    IF (REPLACED_ANY = 0) THEN
        SUSPEND;
END^
/* A REGISTER outside any known session: which account it is and how it is
   authenticated (ADMIT_REGISTER_SESSION). An account that needs a digest
   gets no session before it is authenticated (PROC_AUTH_REGISTER_SESSION
   then); one without a digest is admitted at once. An unknown account gets
   the realm of the accounts without one of their own. */
CREATE OR ALTER PROCEDURE PROC_NEW_REGISTER_SESSION (
    IS_INCOMING SMALLINT, CID VARCHAR(1024), TR_ID INTEGER,
    REG_USER VARCHAR(256), REG_HOST VARCHAR(256), REG_PORT INTEGER, EXPIRE INTEGER)
RETURNS (
    SESS_ID BIGINT, AUTH_STATUS INTEGER, FUNC_STATUS INTEGER, PASSWD VARCHAR(256),
    PASSMODE INTEGER, REALM VARCHAR(256), ACC_DESC VARCHAR(512), ACC_TYPE INTEGER,
    EXPIRE_REAL INTEGER, ACC_ID INTEGER, REPLACED_ID BIGINT)
AS
BEGIN
    FOR SELECT A.SESS_ID, A.AUTH_STATUS, A.FUNC_STATUS, A.PASSWD, A.PASSMODE, A.REALM,
               A.ACC_DESC, A.ACC_TYPE, A.EXPIRE_REAL, A.ACC_ID, A.REPLACED_ID
          FROM ADMIT_REGISTER_SESSION(:IS_INCOMING, :CID, :TR_ID, :REG_USER, :REG_HOST,
                                      :REG_PORT, :EXPIRE, 0) A
          INTO :SESS_ID, :AUTH_STATUS, :FUNC_STATUS, :PASSWD, :PASSMODE, :REALM,
               :ACC_DESC, :ACC_TYPE, :EXPIRE_REAL, :ACC_ID, :REPLACED_ID
    DO
        SUSPEND;
END^
/* A REGISTER whose account is authenticated (or needs no digest): its
   admission in this one call (ADMIT_REGISTER_SESSION). */
CREATE OR ALTER PROCEDURE PROC_AUTH_REGISTER_SESSION (
    IS_INCOMING SMALLINT, CID VARCHAR(1024), TR_ID INTEGER,
    REG_USER VARCHAR(256), REG_HOST VARCHAR(256), REG_PORT INTEGER, EXPIRE INTEGER)
RETURNS (
    SESS_ID BIGINT, AUTH_STATUS INTEGER, FUNC_STATUS INTEGER, PASSWD VARCHAR(256),
    PASSMODE INTEGER, REALM VARCHAR(256), ACC_DESC VARCHAR(512), ACC_TYPE INTEGER,
    EXPIRE_REAL INTEGER, ACC_ID INTEGER, REPLACED_ID BIGINT)
AS
BEGIN
    FOR SELECT A.SESS_ID, A.AUTH_STATUS, A.FUNC_STATUS, A.PASSWD, A.PASSMODE, A.REALM,
               A.ACC_DESC, A.ACC_TYPE, A.EXPIRE_REAL, A.ACC_ID, A.REPLACED_ID
          FROM ADMIT_REGISTER_SESSION(:IS_INCOMING, :CID, :TR_ID, :REG_USER, :REG_HOST,
                                      :REG_PORT, :EXPIRE, 1) A
          INTO :SESS_ID, :AUTH_STATUS, :FUNC_STATUS, :PASSWD, :PASSMODE, :REALM,
               :ACC_DESC, :ACC_TYPE, :EXPIRE_REAL, :ACC_ID, :REPLACED_ID
    DO
        SUSPEND;
END^
/* A refresh of a registration the signalling server keeps (authorised):
   the expiry it asks for, and the row stays authorised (status 2, as the
   answer says) in the same call, so that routing finds it at every moment;
   an expiry of 0 ends it as the client's removal (status 8). */
CREATE OR ALTER PROCEDURE PROC_RENEW_REGISTER_SESSION (SESS_ID BIGINT, EXPIRE INTEGER)
RETURNS (
    AUTH_STATUS INTEGER, PASSWD VARCHAR(256), PASSMODE INTEGER, REALM VARCHAR(256),
    ACC_DESC VARCHAR(512), ACC_TYPE INTEGER, EXPIRE_REAL INTEGER)
AS
DECLARE VARIABLE ACC_ID INTEGER;
DECLARE VARIABLE DEL_RESULT INTEGER;
BEGIN
    AUTH_STATUS = 3; PASSWD = NULL; ACC_DESC = NULL; PASSMODE = 2; ACC_TYPE = NULL;
    REALM = NULL; EXPIRE_REAL = NULL;
    ACC_ID = NULL;
    SELECT S.SES_ACC_ID FROM TB_ACTIVE_SESSIONS S WHERE S.ID = :SESS_ID INTO :ACC_ID;
    IF (ACC_ID IS NOT NULL) THEN
    BEGIN
        SELECT C.ACC_DESC, C.ACC_TYPE, C.PASSWD, C.PASSMODE, C.REALM, C.EXPIRE_REAL
          FROM FIND_ACCOUNT_SETTINGS(:ACC_ID, NULL, NULL, NULL, NULL, :EXPIRE) C
          INTO :ACC_DESC, :ACC_TYPE, :PASSWD, :PASSMODE, :REALM, :EXPIRE_REAL;
        IF (EXPIRE > 0) THEN
        BEGIN
            AUTH_STATUS = 2;
            UPDATE TB_ACTIVE_SESSIONS S
               SET S.ASTATUS = :AUTH_STATUS, S.EXPIRE = :EXPIRE
             WHERE S.ID = :SESS_ID;
        END
        ELSE
        BEGIN
            AUTH_STATUS = 8;
            SELECT R.RESULT FROM PROC_DEL_SESSION(:SESS_ID, 0, 2, 'User successfully removed') R
              INTO :DEL_RESULT;
        END
    END
    SUSPEND;
END^
/* The admission of an INVITE: the account of the caller
   (FIND_ACCOUNT_SETTINGS), then, for an account that is authenticated
   (AUTHENTICATED 1) or needs no digest, its live session: authorised and
   asking for its route at once (status 2, function status 1), or over the
   call limit (status 7, function status 0). An account that needs a digest
   and is not yet authenticated is only told (status 1, no session); an
   unknown caller is checked for a spammer (status 5, else 3). */
CREATE OR ALTER PROCEDURE ADMIT_INVITE_SESSION (
    IS_INCOMING SMALLINT, CID VARCHAR(1024), TR_ID INTEGER,
    REG_USER VARCHAR(256), REG_HOST VARCHAR(256), REG_PORT INTEGER,
    ATTR_TO VARCHAR(512), ATTR_FROM VARCHAR(512), AUTHENTICATED SMALLINT)
RETURNS (
    SESS_ID BIGINT, AUTH_STATUS INTEGER, FUNC_STATUS INTEGER, PASSWD VARCHAR(256),
    PASSMODE INTEGER, REALM VARCHAR(256), ACC_DESC VARCHAR(512), ACC_TYPE INTEGER,
    ACC_ID INTEGER)
AS
DECLARE VARIABLE CALL_LIMIT INTEGER;
DECLARE VARIABLE CALL_COUNT INTEGER;
DECLARE VARIABLE SPAM INTEGER;
BEGIN
    SESS_ID = NULL; AUTH_STATUS = 3; FUNC_STATUS = 0;
    SELECT C.ACC_ID, C.ACC_DESC, C.ACC_TYPE, C.PASSWD, C.PASSMODE, C.REALM, C.CALL_LIMIT
      FROM FIND_ACCOUNT_SETTINGS(NULL, :TR_ID, :REG_USER, :REG_HOST, :REG_PORT, NULL) C
      INTO :ACC_ID, :ACC_DESC, :ACC_TYPE, :PASSWD, :PASSMODE, :REALM, :CALL_LIMIT;
    IF (ACC_ID IS NULL) THEN
    BEGIN
        SPAM = 0;
        SELECT C.SPAM_IND FROM CHECK_FOR_SPAMMER(:TR_ID, :REG_USER, :REG_HOST, :REG_PORT) C
          INTO :SPAM;
        IF (SPAM > 0) THEN
            AUTH_STATUS = 5;
        SUSPEND;
        EXIT;
    END
    IF (AUTHENTICATED = 0 AND PASSMODE <> 0) THEN
    BEGIN
        AUTH_STATUS = 1;
        SUSPEND;
        EXIT;
    END
    AUTH_STATUS = 2; FUNC_STATUS = 1;
    IF (CALL_LIMIT > 0) THEN
    BEGIN
        SELECT COUNT(*) FROM TB_ACTIVE_SESSIONS S
         WHERE S.SES_ACC_ID = :ACC_ID AND S.SES_TYPE = 1
          PLAN (S INDEX (FK_TB_ACTIVE_SESSIONS_3))
          INTO :CALL_COUNT;
        IF (CALL_COUNT >= CALL_LIMIT) THEN
        BEGIN
            AUTH_STATUS = 7; FUNC_STATUS = 0;
        END
    END
    SESS_ID = NEXT VALUE FOR ACTIVE_SESSION_GEN;
    INSERT INTO TB_ACTIVE_SESSIONS
        (ID, IS_INCOMING, CID, SES_TYPE, SES_ACC_ID, TR_ID, ASTATUS, FSTATUS,
         OWNER_USER, FROM_HOST, FROM_PORT, CREATE_TIME, UPDATE_TIME, ATTR_TO, ATTR_FROM)
    VALUES
        (:SESS_ID, :IS_INCOMING, :CID, 1, :ACC_ID, :TR_ID, :AUTH_STATUS, :FUNC_STATUS,
         :REG_USER, :REG_HOST, :REG_PORT, CURRENT_TIMESTAMP, CURRENT_TIMESTAMP,
         :ATTR_TO, :ATTR_FROM);
    SUSPEND;
END^
/* An INVITE outside any dialog: which account calls and how it is
   authenticated, as for a REGISTER (ADMIT_INVITE_SESSION); one without a
   digest is admitted at once, one with a digest once authenticated
   (PROC_AUTH_INVITE_SESSION). */
CREATE OR ALTER PROCEDURE PROC_NEW_INVITE_SESSION (
    IS_INCOMING SMALLINT, CID VARCHAR(1024), TR_ID INTEGER,
    REG_USER VARCHAR(256), REG_HOST VARCHAR(256), REG_PORT INTEGER,
    ATTR_TO VARCHAR(512), ATTR_FROM VARCHAR(512))
RETURNS (
    SESS_ID BIGINT, AUTH_STATUS INTEGER, FUNC_STATUS INTEGER, PASSWD VARCHAR(256),
    PASSMODE INTEGER, REALM VARCHAR(256), ACC_DESC VARCHAR(512), ACC_TYPE INTEGER,
    ACC_ID INTEGER)
AS
BEGIN
    FOR SELECT A.SESS_ID, A.AUTH_STATUS, A.FUNC_STATUS, A.PASSWD, A.PASSMODE, A.REALM,
               A.ACC_DESC, A.ACC_TYPE, A.ACC_ID
          FROM ADMIT_INVITE_SESSION(:IS_INCOMING, :CID, :TR_ID, :REG_USER, :REG_HOST,
                                    :REG_PORT, :ATTR_TO, :ATTR_FROM, 0) A
          INTO :SESS_ID, :AUTH_STATUS, :FUNC_STATUS, :PASSWD, :PASSMODE, :REALM,
               :ACC_DESC, :ACC_TYPE, :ACC_ID
    DO
        SUSPEND;
END^
/* An INVITE whose caller is authenticated (or needs no digest): its
   admission in this one call (ADMIT_INVITE_SESSION). */
CREATE OR ALTER PROCEDURE PROC_AUTH_INVITE_SESSION (
    IS_INCOMING SMALLINT, CID VARCHAR(1024), TR_ID INTEGER,
    REG_USER VARCHAR(256), REG_HOST VARCHAR(256), REG_PORT INTEGER,
    ATTR_TO VARCHAR(512), ATTR_FROM VARCHAR(512))
RETURNS (
    SESS_ID BIGINT, AUTH_STATUS INTEGER, FUNC_STATUS INTEGER, PASSWD VARCHAR(256),
    PASSMODE INTEGER, REALM VARCHAR(256), ACC_DESC VARCHAR(512), ACC_TYPE INTEGER,
    ACC_ID INTEGER)
AS
BEGIN
    FOR SELECT A.SESS_ID, A.AUTH_STATUS, A.FUNC_STATUS, A.PASSWD, A.PASSMODE, A.REALM,
               A.ACC_DESC, A.ACC_TYPE, A.ACC_ID
          FROM ADMIT_INVITE_SESSION(:IS_INCOMING, :CID, :TR_ID, :REG_USER, :REG_HOST,
                                    :REG_PORT, :ATTR_TO, :ATTR_FROM, 1) A
          INTO :SESS_ID, :AUTH_STATUS, :FUNC_STATUS, :PASSWD, :PASSMODE, :REALM,
               :ACC_DESC, :ACC_TYPE, :ACC_ID
    DO
        SUSPEND;
END^
